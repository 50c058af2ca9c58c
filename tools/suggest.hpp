// "Did you mean" for a command line CLI11 refused: the first word that is
// neither a command nor an option of the tool, but close to one.
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace vantro::tools {

namespace suggest {

// Edits between a and b, a swap of neighbours counting one; stops counting
// past `limit` (the words are a command line's, of any length).
inline std::size_t Distance(const std::string& a, const std::string& b, std::size_t limit) {
  if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
  const std::size_t n = a.size(), m = b.size();
  std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
  for (std::size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[n][m];
}

inline void Names(const CLI::App& app, std::vector<std::string>& commands, std::vector<std::string>& options) {
  for (const CLI::Option* o : app.get_options())
    for (const auto& l : o->get_lnames()) options.push_back("--" + l);
  for (const CLI::App* s : app.get_subcommands({})) {
    commands.push_back(s->get_name());
    Names(*s, commands, options);
  }
}

inline std::string Closest(const std::string& word, const std::vector<std::string>& names) {
  const std::size_t limit = word.size() <= 4 ? 1 : 2;
  std::string best;
  std::size_t bestDistance = limit + 1;
  for (const auto& n : names) {
    const std::size_t d = Distance(word, n, limit);
    if (d < bestDistance) {
      best = n;
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace suggest

// The refusal with a suggestion, when a word of the command line looks like
// a misspelt command or option ("unknown command 'verison': did you mean
// version?"); else `what` as it is.
inline std::string WithSuggestion(const CLI::App& app, int argc, char** argv, const std::string& what) {
  std::vector<std::string> commands, options;
  suggest::Names(app, commands, options);
  auto known = [](const std::vector<std::string>& v, const std::string& w) {
    return std::find(v.begin(), v.end(), w) != v.end();
  };
  for (int i = 1; i < argc; ++i) {
    std::string w = argv[i];
    if (w == "--") break;
    if (w.rfind("--", 0) == 0) {
      w = w.substr(0, w.find('='));
      if (known(options, w)) continue;
      if (auto s = suggest::Closest(w, options); !s.empty())
        return "unknown option '" + w + "': did you mean " + s + "?";
    } else if (!w.empty() && w[0] != '-' && !known(commands, w)) {
      if (auto s = suggest::Closest(w, commands); !s.empty())
        return "unknown command '" + w + "': did you mean " + s + "?";
    }
  }
  return what;
}

}  // namespace vantro::tools
