// quill serve: a browser dashboard for one or several controllers.
#pragma once

namespace CLI {
class App;
}

namespace quilltool {

// Adds the serve subcommand. It runs the server from its own callback and ends the process
// with the server's exit status, since it needs no connection of the kind the other commands
// open.
void Serve_Add(CLI::App &app);

} // namespace quilltool
