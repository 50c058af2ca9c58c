// System calls counted per call, by running the work in a forked child that
// this process traces (ptrace: no privileges, no tracefs). Only the child's
// main thread is traced, so an emulator thread in the child is not counted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

struct ChildRun {
  bool ok = false;             // the body ran and returned true
  std::string why;             // what went wrong, when not ok
  std::vector<double> figures; // what the body pushed, in order
  std::vector<double> calls;   // system calls per repetition of each Counted region, in order
  bool traced = false;         // false when the system refused tracing: `calls` is empty
};

// Inside a ChildRun body.
class Child {
 public:
  // Pushed to ChildRun::figures.
  void Figure(double v) { figures_.push_back(v); }
  // Starts tracing; from here on every Counted region is counted. Time
  // nothing after it: a traced system call is many times slower.
  bool Trace();
  // Runs `work` `reps` times as one counted region.
  void Counted(int reps, const std::function<void()>& work);

 private:
  friend ChildRun RunInChild(const std::function<bool(Child&, std::string&)>&, int);
  std::vector<double> figures_;
  bool traced_ = false;
};

// Forks, runs `body` in the child and collects its figures and counts.
// The child is killed after `limitSeconds`.
ChildRun RunInChild(const std::function<bool(Child&, std::string&)>& body, int limitSeconds = 60);

}  // namespace bench
