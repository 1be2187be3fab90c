#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "term/cmd.h"
#include "term/msg.h"

namespace navri::term {

// The application contract. The program calls all three on its own task,
// one at a time: Init once, then Update for every message, and View after
// changes to draw the live area. Update changes the model and returns at
// most one command (use Batch for several).
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  // The text of the live area; lines are separated by "\n". Lines wider than
  // the terminal are cut; a live area taller than the terminal shows its bottom.
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  int input_fd = STDIN_FILENO;
  int output_fd = STDOUT_FILENO;
  // How long an ESC may wait for the rest of an escape sequence.
  Duration esc_timeout = std::chrono::milliseconds(50);
  // Redraws per second at most.
  int max_fps = 60;
  // SIGTERM, SIGHUP, SIGINT and SIGQUIT end Run with an error, with the
  // terminal restored; off when the caller handles them itself.
  bool catch_signals = true;
  // How long Run waits at the end for background tasks to notice that the
  // program's context ended; tasks still running then are left behind.
  Duration task_grace = std::chrono::seconds(2);
};

// Runs a Model on the terminal: raw input decoded to keys, the live area
// drawn inline below the permanent output, commands carried out. Only one
// program may run at a time in a process.
class Program {
 public:
  explicit Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Blocks until the model quits (success), ctx ends (its error), a
  // termination signal arrives, or the terminal goes away (an error). The
  // terminal is restored in every case.
  Result<void> Run(const Context& ctx);

  // Delivers a message to Update; safe from any thread, also before Run.
  void Send(Msg msg);
  // Ends the program as the Quit command does; safe from any thread.
  void Quit();

 private:
  struct State;
  class Loop;
  std::shared_ptr<State> state_;
  Model& model_;
  ProgramOptions opts_;
};

}  // namespace navri::term
