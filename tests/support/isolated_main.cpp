// Test main that gives every test a freshly started process.
//
// The controller keeps its state in statics and the virtual board boots once per process, so
// two tests must never share a process. A run that selects exactly one test (as ctest does:
// `binary --gtest_filter=Suite.Test`) runs it here. A run that selects several (no arguments,
// or a wider filter) lists them, then re-executes this binary once per test with a filter
// naming only that test, prints one line per result and a summary, and fails if any failed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kChildEnv[] = "FQ_TEST_CHILD";

struct ChildResult {
  int status = 0;
  std::string output;
};

bool HasFlag(int argc, char **argv, const char *flag) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0) return true;
  }
  return false;
}

// Runs argv as a child with stdout and stderr captured; returns its wait status and output.
ChildResult RunChild(const std::vector<std::string> &args) {
  ChildResult result;
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    result.status = -1;
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    dup2(pipeFds[1], STDERR_FILENO);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char *> cargs;
    for (const std::string &a : args)
      cargs.push_back(const_cast<char *>(a.c_str()));
    cargs.push_back(nullptr);
    setenv(kChildEnv, "1", 1);
    execv("/proc/self/exe", cargs.data());
    _exit(127);
  }
  close(pipeFds[1]);
  char buffer[4096];
  ssize_t got = 0;
  while ((got = read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(pipeFds[0]);
  waitpid(pid, &result.status, 0);
  return result;
}

std::string Trim(const std::string &text) {
  const std::size_t hash = text.find('#');
  std::string cut = text.substr(0, hash);
  const std::size_t first = cut.find_first_not_of(' ');
  const std::size_t last = cut.find_last_not_of(' ');
  return first == std::string::npos ? "" : cut.substr(first, last - first + 1);
}

// The names the given arguments select, from the binary's own --gtest_list_tests output.
// A listing that fails ends the run: no list must never look like nothing to test.
std::vector<std::string> SelectedTests(const std::vector<std::string> &args) {
  std::vector<std::string> listArgs = args;
  listArgs.push_back("--gtest_list_tests");
  const ChildResult listed = RunChild(listArgs);
  if (!WIFEXITED(listed.status) || WEXITSTATUS(listed.status) != 0) {
    std::fprintf(stderr, "listing the tests failed:\n%s\n", listed.output.c_str());
    std::exit(1);
  }
  std::vector<std::string> names;
  std::string suite;
  std::size_t start = 0;
  while (start < listed.output.size()) {
    std::size_t end = listed.output.find('\n', start);
    if (end == std::string::npos) end = listed.output.size();
    const std::string line = listed.output.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] != ' ') {
      suite = Trim(line);
    } else if (!Trim(line).empty()) {
      names.push_back(suite + Trim(line));
    }
  }
  return names;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Re-runs the binary once per selected test, with the caller's other gtest flags.
int RunEachInItsOwnProcess(int argc, char **argv) {
  std::vector<std::string> passOn;
  passOn.emplace_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--gtest_filter", 14) != 0) passOn.emplace_back(argv[i]);
  }
  std::vector<std::string> listArgs(argv, argv + argc);
  const std::vector<std::string> names = SelectedTests(listArgs);
  std::vector<std::string> failed;
  for (const std::string &name : names) {
    std::vector<std::string> args = passOn;
    args.push_back("--gtest_filter=" + name);
    const ChildResult r = RunChild(args);
    const bool ok = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
    if (!ok) {
      std::fputs(r.output.c_str(), stdout);
      failed.push_back(name);
    }
    std::printf("[ %s ] %s%s\n", ok ? "PASS" : "FAIL", name.c_str(),
                ok ? "" : (" (" + Describe(r.status) + ")").c_str());
    std::fflush(stdout);
  }
  std::printf("%zu tests, each in its own process: %zu passed, %zu failed\n", names.size(),
              names.size() - failed.size(), failed.size());
  for (const std::string &name : failed)
    std::printf("  FAILED %s\n", name.c_str());
  return failed.empty() ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
  const bool child = std::getenv(kChildEnv) != nullptr;
  const bool listing = HasFlag(argc, argv, "--gtest_list_tests");
  if (child || listing) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  std::vector<std::string> args(argv, argv + argc);
  if (SelectedTests(args).size() == 1) {
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  return RunEachInItsOwnProcess(argc, argv);
}
