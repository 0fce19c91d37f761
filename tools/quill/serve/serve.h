// quill serve: owns one or several controllers for its clients: a browser dashboard and an
// API for programs (docs/api.md).
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace quilltool {

// What serve is to serve: its own options, with quill's given before the word added to them
// (quill --port P serve is quill serve --port P).
struct ServeOptions {
  std::vector<std::string> controllers;
  std::string configPath;
  std::vector<std::string> ports;
  int sims = 0;
  bool emulator = false;
  std::string listen = "127.0.0.1:8765";
  bool noPage = false; // the API's socket only: no HTTP listener, no token
  std::string log;
  bool instrument = false; // the soak's and the benchmark's measures (/api/stats, the page's)
};

// serve's options, on its command of quill's command table.
void Serve_AddOptions(CLI::App &command, ServeOptions &options);

// Serves until stopFd turns readable (quill's Ctrl-C and SIGTERM: Interrupt_Fd), then stops
// every motion and returns 0, the way a server is meant to end; a start that cannot be made
// returns the status of quill's exit-status table that says why.
int Serve_Run(const ServeOptions &options, int stopFd);

} // namespace quilltool
