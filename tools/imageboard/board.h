// The image board: the board image run instruction by instruction on the Cortex-M4 core,
// with the chip's registers it touches, the serial line and the button driven by a script,
// every pin change recorded with its time, and the super-loop cut into passes.
//
// Cycle model: one core cycle per instruction executed, handler instructions included (an
// instruction of an IT block whose condition fails is skipped by Unicorn, so not counted);
// taking the SysTick exception costs 12 cycles and returning from it 10 (the core's figures
// with memory that does not stall). Flash wait states, pipeline refills after taken
// branches and multi-cycle loads, stores and divisions are not counted: see
// docs/performance.md for how far that is from the chip.
//
// A pass runs from one execution of the super-loop's head to the next. The head is found as
// the bench finds it: the lowest target of a backward branch inside main that is still taken
// once the loop runs, here seen in a short run of the image before the real one. Handler
// instructions and exception entry and return count in no pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chip.h"
#include "core.h"
#include "elf_image.h"
#include "usart2.h"

namespace ib {

struct Input {
  enum class Kind : std::uint8_t { Send, Button, End };
  std::uint64_t time; // virtual time, 12.5 ns units
  Kind kind;
  std::string bytes; // Send
  bool high = true;  // Button: the pin's level (high = released)
};

enum class Pin : std::uint8_t { Step, Dir, Enable, Led, Button };

struct Edge {
  std::uint64_t time;
  std::uint64_t cycle;
  Pin pin;
  bool high;
  std::uint32_t rateHz; // the image's currentRateHz at the pin write
};

// What a pass did, as bits.
enum PassFlag : std::uint8_t {
  kMotion = 1,   // a motion ran (mode JOG or LOAD) when the pass began
  kStepRise = 2, // raised STEP
  kStepFall = 4, // lowered STEP
  kLine = 8,     // took a line feed from the receiver: a line ended
  kStatusFrame = 16,
  kHelloFrame = 32, // formatted that frame
};

struct PassRecord {
  std::uint64_t number = 0; // 1 for the first pass
  std::uint64_t startTime = 0;
  std::uint32_t instructions = 0;
  std::uint8_t flags = 0;
  std::string lines; // the lines that ended in the pass, without their line feeds
};

// The longest pass among those with all of a set of flags, and how many there were.
struct PassCategory {
  std::uint8_t flags;
  std::uint64_t passes = 0;
  PassRecord longest;
};

// From the first pass that begins with a motion running to the first that begins with none.
struct Motion {
  std::uint64_t start;
  std::uint64_t end = kNever; // still running when the run ended
};

struct Totals {
  std::uint64_t cycles = 0, instructions = 0, passes = 0, startupInstructions = 0;
  std::uint64_t handlerEntries = 0, handlerInstructions = 0;
  std::uint32_t loopHead = 0;
};

struct BoardOptions {
  bool buttonHeld = false; // PC13 low from power-on
};

class Board final : private PinListener {
 public:
  // The image loaded, its reset vector taken, its loop head found.
  static std::unique_ptr<Board> Create(const ElfImage &image, const BoardOptions &options,
                                       std::string *error);
  ~Board() override;
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  // Runs the inputs (in time order, the last an End) from power-on; false if the run
  // stopped early, with Fault() saying why.
  bool Run(const std::vector<Input> &inputs);
  const std::string &Fault() const { return fault_; }

  const std::vector<TxByte> &TxLog() const { return usart_.TxLog(); }
  const std::vector<Edge> &Edges() const { return edges_; }
  const std::vector<PassCategory> &Categories() const { return categories_; }
  const std::vector<Motion> &Motions() const { return motions_; }
  Totals Summary() const;
  std::uint64_t RxLost() const { return usart_.RxLost(); }
  std::uint64_t TdrOverwrites() const { return usart_.TdrOverwrites(); }
  std::uint64_t StackHighWater() const;

 private:
  struct AppState; // where the board reads the image's own state
  struct Page;

  Board(const BoardOptions &options);
  bool Load(const ElfImage &image, std::string *error);
  bool MapPeripherals(std::string *error);
  bool InstallHooks(std::string *error);
  bool FindLoopHead(const ElfImage &image, std::string *error);

  static void OnCode(uc_engine *uc, std::uint64_t address, std::uint32_t size, void *board);
  static void OnInterrupt(uc_engine *uc, std::uint32_t number, void *board);
  static bool OnBadAccess(uc_engine *uc, uc_mem_type type, std::uint64_t address, int size,
                          std::int64_t value, void *board);
  static std::uint64_t OnRead(uc_engine *uc, std::uint64_t offset, unsigned size, void *page);
  static void OnWrite(uc_engine *uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                      void *page);

  void Instruction(std::uint32_t pc);
  bool TakeSysTick(std::uint32_t pc);
  void Advance();
  void Reschedule();
  void Apply(const Input &input);
  void Stop(const std::string &fault);
  void CheckFaults();

  void CutPass();
  void FinishPass();
  void WatchBranch(std::uint32_t pc);
  bool Moving() const;
  bool TxIdle() const;

  void PinChanged(char port, unsigned pin, bool high) override;
  void Received(std::uint8_t byte);
  void Record(Pin pin, bool high);

  BoardOptions options_;
  std::unique_ptr<Core> core_;
  Clock clock_;
  Faults faults_;
  std::string fault_;

  FlashInterface flash_;
  Pwr pwr_;
  Rcc rcc_;
  Storage syscfg_, exti_;
  GpioPort gpioA_, gpioB_, gpioC_;
  Usart2 usart_;
  SysTick sysTick_;
  Dwt dwt_;
  Scb scb_;
  Bus bus_;
  std::vector<std::unique_ptr<Page>> pages_;
  std::unique_ptr<AppState> app_;

  std::uint32_t resetSp_ = 0, resetPc_ = 0, sysTickHandler_ = 0;
  std::uint32_t mainBegin_ = 0, mainEnd_ = 0, loopHead_ = 0;
  bool findingLoopHead_ = false;
  std::vector<std::uint64_t> branchTakenAt_; // by halfword of main: cycle last taken to it

  const std::vector<Input> *inputs_ = nullptr;
  std::size_t nextInput_ = 0;
  std::uint64_t nextEvent_ = kNever, tickDue_ = kNever;
  bool tickPending_ = false, inHandler_ = false, stopping_ = false;
  std::uint32_t pc_ = 0;

  Totals totals_;
  bool inPass_ = false, txIdleAtStart_ = true;
  PassRecord pass_;
  std::string rxLine_;
  std::vector<PassCategory> categories_;
  std::vector<Edge> edges_;
  std::vector<Motion> motions_;
  std::uint32_t stackBottom_ = 0;
};

} // namespace ib
