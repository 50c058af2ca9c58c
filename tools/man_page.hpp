// The generated parts of a tool's man page, from the tool's own CLI11
// definition (for vantro-hub, its command table): SYNOPSIS, COMMANDS and
// OPTIONS in roff, each after a marker line `.\" @NAME`. The build runs the
// tool with kManSectionsFlag and merges them into the hand-written page
// (tools/man/*.1.in, cmake/man_page.cmake), so the page cannot drift from
// the program.
#pragma once

#include <CLI/CLI.hpp>

#include <cctype>
#include <string>
#include <vector>

#include "protocol/hub.hpp"

namespace vantro::tools {

// Not listed in --help: the build's own.
inline constexpr const char* kManSectionsFlag = "--man-sections";

namespace man {

// Text as roff reads it: backslashes and hyphens escaped, no line starting
// with a control character.
inline std::string Roff(const std::string& text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
    lineStart = c == '\n';
  }
  return out;
}

// Roff text filled into lines of at most 79 bytes, broken at spaces (roff
// joins them again); a line that would start with a control character is
// escaped.
inline std::string Fill(const std::string& roff) {
  std::string out, line;
  auto flush = [&] {
    if (!line.empty() && (line[0] == '.' || line[0] == '\'')) line = "\\&" + line;
    out += line + "\n";
    line.clear();
  };
  std::size_t i = 0;
  while (i < roff.size()) {
    std::size_t j = roff.find_first_of(" \n", i);
    if (j == std::string::npos) j = roff.size();
    const std::string word = roff.substr(i, j - i);
    if (!line.empty() && line.size() + 1 + word.size() > 79) flush();
    if (!word.empty()) line += (line.empty() ? "" : " ") + word;
    if (j < roff.size() && roff[j] == '\n') flush();
    i = j + 1;
  }
  if (!line.empty()) flush();
  return out;
}

// The value an option takes, as its type name says (cut before CLI11's
// validator text); empty for a flag.
inline std::string Metavar(const CLI::Option* o) {
  if (o->get_items_expected_max() == 0) return "";
  std::string t = o->get_type_name();
  if (auto colon = t.find(':'); colon != std::string::npos) t.resize(colon);
  return t.empty() ? "VALUE" : t;
}

inline bool Repeats(const CLI::Option* o) { return o->get_items_expected_max() > 1; }

inline std::string OptionName(const CLI::Option* o) {
  std::string names;
  for (const auto& s : o->get_snames()) names += (names.empty() ? "" : ", ") + std::string("-") + s;
  for (const auto& l : o->get_lnames()) names += (names.empty() ? "" : ", ") + std::string("--") + l;
  return names;
}

inline std::string Sentence(std::string text) {
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

// .TP entries for the options of `app` (positionals or not); a command's
// --help is left to the page's OPTIONS.
inline std::string OptionItems(const CLI::App& app, bool positional, bool withHelp = true) {
  std::string out;
  for (const CLI::Option* o : app.get_options()) {
    if (positional != !o->nonpositional()) continue;
    if (!withHelp && o->get_name() == "--help") continue;
    out += ".TP\n";
    if (positional) {
      out += ".I " + Roff(o->get_name(true)) + (Repeats(o) ? " \\&...\n" : "\n");
    } else {
      const std::string mv = Metavar(o);
      if (mv.empty()) out += ".B " + Roff(OptionName(o)) + "\n";
      else out += ".BI " + Roff(OptionName(o)) + " \" " + Roff(mv) + "\"\n";
    }
    std::string text = Sentence(o->get_description());
    if (!o->get_default_str().empty() && o->get_items_expected_max() != 0)
      text += " Default: " + o->get_default_str() + ".";
    out += Fill(Roff(text));
  }
  return out;
}

// The words after a command's name in a synopsis line.
inline std::string Usage(const CLI::App& app) {
  std::string out;
  for (const CLI::Option* o : app.get_options())
    if (!o->nonpositional()) {
      const std::string n = "\\fI" + Roff(o->get_name(true)) + "\\fR";
      out += " " + (o->get_required() ? n : "[" + n + "]") + (Repeats(o) ? "\\&..." : "");
    }
  for (const CLI::Option* o : app.get_options())
    if (o->nonpositional() && o->get_name() != "--help") {
      const std::string mv = Metavar(o);
      out += " [\\fB" + Roff(OptionName(o)) + "\\fR" + (mv.empty() ? "" : " \\fI" + Roff(mv) + "\\fR") + "]";
    }
  return out.empty() ? out : out.substr(1);
}

// What the hub's command table says of a client command of the same name
// (roff; the function's name is not hyphenated).
inline std::string HubCommandNote(const std::string& name) {
  const protocol::CommandInfo* c = protocol::FindCommandByName(name.c_str(), false);
  if (c == nullptr) c = protocol::FindCommandByName(name.c_str(), true);
  if (c == nullptr) return "";
  return "Hub command " + std::to_string(c->number) + ", through \\%" + Roff(c->function) + "(3).";
}

inline std::string CommandItems(const CLI::App& app, const std::string& prefix) {
  std::string out;
  for (const CLI::App* s : app.get_subcommands({})) {
    const std::string name = prefix + s->get_name();
    std::string text = Roff(Sentence(s->get_description()));
    if (auto note = HubCommandNote(s->get_name()); !note.empty()) text += " " + note;
    out += ".TP\n.B " + Roff(name) + "\n" + Fill(text);
    const std::string args = OptionItems(*s, true) + OptionItems(*s, false, false);
    const auto subs = s->get_subcommands({});
    if (!args.empty() || !subs.empty()) {
      out += ".RS\n";
      out += args;
      if (!subs.empty()) {
        out += ".PP\nThe reads it repeats, each with its own arguments and options:\n";
        for (const CLI::App* w : subs) {
          const std::string u = Usage(*w);
          out += ".TP\n.B " + Roff(w->get_name()) + "\n" + Fill(u.empty() ? "takes nothing more" : u);
        }
      }
      out += ".RE\n";
    }
  }
  return out;
}

inline std::string Synopsis(const CLI::App& app) {
  const std::string tool = Roff(app.get_name());
  std::string out;
  const auto subs = app.get_subcommands({});
  if (subs.empty()) return ".B " + tool + "\n" + "[\\fIOPTION\\fR]\\&...\n";
  for (const CLI::App* s : subs) {
    if (!out.empty()) out += ".br\n";
    std::string line = "[\\fIOPTION\\fR]\\&... \\fB" + Roff(s->get_name()) + "\\fR";
    if (!s->get_subcommands({}).empty()) {
      std::string what = s->get_name();
      for (char& c : what) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      line += " [\\fI" + Roff(what) + "-OPTION\\fR]\\&... \\fICOMMAND\\fR [\\fIARG\\fR]\\&...";
    }
    else if (const std::string u = Usage(*s); !u.empty()) line += " " + u;
    out += ".B " + tool + "\n" + Fill(line);
  }
  return out;
}

}  // namespace man

inline std::string ManSections(const CLI::App& app) {
  std::string out = ".\\\" @SYNOPSIS\n" + man::Synopsis(app);
  if (!app.get_subcommands({}).empty()) out += ".\\\" @COMMANDS\n" + man::CommandItems(app, "");
  out += ".\\\" @OPTIONS\n" + man::OptionItems(app, false);
  return out;
}

}  // namespace vantro::tools
