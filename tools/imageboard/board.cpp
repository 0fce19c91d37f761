// The image board: loading, the hooks on the core, time, inputs, pins and passes.
#include "board.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace ib {

namespace {

// The exception number is also the word index into the vector table, so Load finds the handler's
// address at byte 60 of flash.
constexpr std::uint32_t kSysTickVector = 15;
constexpr std::uint64_t kEntryCycles = 12, kReturnCycles = 10;
constexpr std::uint32_t kExceptionExit = 8; // Unicorn's number for a branch to EXC_RETURN
// These must equal the values the image itself stores in motorMode, since Moving compares them
// with the raw byte in RAM.
constexpr std::uint8_t kModeJog = 2, kModeLoad = 3;
constexpr std::uint8_t kStackPattern = 0xA5;
// Caps how far below _estack Load paints, however low the heap ends.
constexpr std::uint32_t kStackPaintBytes = 16 * 1024;
constexpr std::uint64_t kLoopHeadRunMs = 150; // boot, the boot frame and a periodic frame

// The reset levels of the three ports' mode, speed and pull registers.
constexpr std::uint32_t kModerA = 0xABFFFFFF, kModerB = 0xFFFFFEBF, kModerC = 0xFFFFFFFF;
constexpr std::uint32_t kOspeedrA = 0x0C000000, kPupdrA = 0x64000000, kPupdrB = 0x00000100;

// Clock-enable bits: AHB2ENR GPIOA/B/C, APB1ENR1 USART2 and PWR, APB2ENR SYSCFG.
constexpr std::uint32_t kGpioAEn = 1U << 0, kGpioBEn = 1U << 1, kGpioCEn = 1U << 2;
// Each bit goes to the bus with its enable register; an access to the block while the bit is clear
// is a fault, not a silent no-op.
constexpr std::uint32_t kUsart2En = 1U << 17, kPwrEn = 1U << 28, kSyscfgEn = 1U << 0;

constexpr unsigned kButtonPin = 13;

} // namespace

// The controller's own variables the board reads for the pass records, by their names in
// the image: the mode (a motion runs), the rate in use (per edge), the frame in flight (sent
// as pieces of text: the transmitter is idle once its cursor has reached the end of the
// frame's last piece; txPiece points at the piece being sent, a string_view: its length,
// then its text).
struct Board::AppState {
  // These are offsets into SRAM1, not addresses or values: Load subtracts kRamBase, so Ram() is
  // indexed with them directly while Word() needs kRamBase added back.
  std::uint32_t motorMode = 0, currentRateHz = 0, txCursor = 0, txPieceEnd = 0, txPiece = 0;
};

// One mapped page of peripheral space.
struct Board::Page {
  // Unicorn hands a callback only the offset within the mapping, so the context carries the base
  // that turns it back into an address, and the board whose bus decodes it.
  Board *board;
  std::uint32_t base;
};

// The devices keep references to one another, and members are initialised in the order the class
// declares them, so clock_, faults_, flash_ and pwr_ have to stay declared ahead of their users.
// The USART gets a function for its kernel clock because the image can change the clock tree at
// run time.
Board::Board(const BoardOptions &options)
    : options_(options),
      rcc_(clock_, faults_, flash_, pwr_),
      syscfg_({{0x08, 0}, {0x0C, 0}, {0x10, 0}, {0x14, 0}}),
      exti_({{0x00, 0xFF820000}, {0x04, 0}, {0x08, 0}, {0x0C, 0}}),
      gpioA_('A', kModerA, kOspeedrA, kPupdrA, *this),
      gpioB_('B', kModerB, 0, kPupdrB, *this),
      gpioC_('C', kModerC, 0, 0, *this),
      usart_(
          clock_, faults_, [this] { return rcc_.Usart2KernelHz(); },
          [this](std::uint8_t byte) { Received(byte); }),
      sysTick_(clock_, faults_),
      dwt_(clock_),
      scb_(faults_, dwt_),
      bus_(faults_),
      app_(std::make_unique<AppState>()) {
  // A region given an enable register and a bit answers only while that bit is set; those without
  // one, such as EXTI or RCC, answer at once.
  bus_.Add({"PWR", 0x40007000, 0x400, &pwr_, rcc_.Apb1Enr1(), kPwrEn});
  bus_.Add({"USART2", 0x40004400, 0x400, &usart_, rcc_.Apb1Enr1(), kUsart2En});
  bus_.Add({"SYSCFG", 0x40010000, 0x400, &syscfg_, rcc_.Apb2Enr(), kSyscfgEn});
  bus_.Add({"EXTI", 0x40010400, 0x400, &exti_});
  bus_.Add({"RCC", 0x40021000, 0x400, &rcc_});
  bus_.Add({"FLASH", 0x40022000, 0x400, &flash_});
  bus_.Add({"GPIOA", 0x48000000, 0x400, &gpioA_, rcc_.Ahb2Enr(), kGpioAEn});
  bus_.Add({"GPIOB", 0x48000400, 0x400, &gpioB_, rcc_.Ahb2Enr(), kGpioBEn});
  bus_.Add({"GPIOC", 0x48000800, 0x400, &gpioC_, rcc_.Ahb2Enr(), kGpioCEn});
  bus_.Add({"DWT", 0xE0001000, 0x1000, &dwt_});
  bus_.Add({"SysTick", 0xE000E010, 0x10, &sysTick_});
  bus_.Add({"SCB", 0xE000ED00, 0x100, &scb_});
  // A category takes each pass that has all of its flags, so the one with flags 0 takes every pass
  // and holds the longest overall.
  for (const std::uint8_t flags :
       {std::uint8_t{0}, std::uint8_t{kMotion}, std::uint8_t{kStepRise}, std::uint8_t{kStepFall}})
    categories_.push_back(PassCategory{flags, 0, {}});
}

// Defined here because the header only declares AppState and Page, and a unique_ptr needs the
// complete type to delete what it owns.
Board::~Board() = default;

// Returns null with *error set on failure. Load has to come first, as FindLoopHead turns the
// probe's result into an address with this board's mainBegin_.
std::unique_ptr<Board> Board::Create(const ElfImage &image, const BoardOptions &options,
                                     std::string *error) {
  std::unique_ptr<Board> board(new Board(options));
  if (!board->Load(image, error) || !board->FindLoopHead(image, error)) return nullptr;
  return board;
}

// ---------------------------------------------------------------------------------------
// Loading

bool Board::Load(const ElfImage &image, std::string *error) {
  core_ = Core::Create(error);
  if (!core_ || !MapPeripherals(error) || !InstallHooks(error)) return false;
  for (const Segment &s : image.Segments()) {
    // The first test keeps the subtraction from wrapping, and the size is compared with the room
    // left rather than added to the address, so a huge segment cannot overflow past the check.
    const bool inFlash = s.address >= kFlashBase && s.address - kFlashBase <= kFlashSize &&
                         s.bytes.size() <= kFlashSize - (s.address - kFlashBase);
    if (!inFlash) {
      *error = "a loadable segment at " + Hex(s.address) + " lies outside flash";
      return false;
    }
    std::copy(s.bytes.begin(), s.bytes.end(), core_->Flash().begin() + (s.address - kFlashBase));
  }
  // The vector table starts with the initial stack pointer and the reset address, so these reads
  // must follow the copying of the segments.
  resetSp_ = core_->Word(kFlashBase);
  resetPc_ = core_->Word(kFlashBase + 4);
  // Bit 0 of a vector only marks Thumb code; it is cleared to leave the handler's plain address.
  sysTickHandler_ = core_->Word(kFlashBase + 4 * kSysTickVector) & ~1U;
  const auto main = image.Find("main");
  const struct {
    const char *name;
    std::uint32_t *at;
  } wanted[] = {{"motorMode", &app_->motorMode},
                {"currentRateHz", &app_->currentRateHz},
                {"txCursor", &app_->txCursor},
                {"txPieceEnd", &app_->txPieceEnd},
                {"txPiece", &app_->txPiece}};
  for (const auto &w : wanted) {
    // The subtraction is unsigned: an address below kRamBase wraps to a huge number, so one
    // comparison rejects both sides of SRAM1.
    const auto symbol = image.Find(w.name);
    if (!symbol || symbol->address - kRamBase >= kRamSize) {
      *error = std::string("the image has no variable ") + w.name + " in SRAM1";
      return false;
    }
    *w.at = symbol->address - kRamBase;
  }
  if (!main || main->size == 0) {
    *error = "the image has no function main";
    return false;
  }
  // A Thumb function's symbol has bit 0 set, while the code hook reports even addresses; mainEnd_
  // is exclusive.
  mainBegin_ = main->address & ~1U;
  mainEnd_ = mainBegin_ + main->size;
  const auto estack = image.Find("_estack"), end = image.Find("_end");
  const auto heap = image.Find("_Min_Heap_Size");
  if (estack && end && heap) {
    // _Min_Heap_Size is a linker symbol whose value is a byte count, so its "address" is added as
    // a size.
    const std::uint32_t floor = end->address + heap->address;
    // The painted area starts at the heap's end or 16 KiB below _estack, whichever is higher,
    // rounded up to a word because StackHighWater scans whole words: 0x20000A02 becomes
    // 0x20000A04. An image without these symbols still loads, with stackBottom_ left at 0.
    stackBottom_ = (std::max(floor, estack->address - kStackPaintBytes) + 3U) & ~3U;
    if (stackBottom_ > kRamBase && estack->address <= kRamBase + kRamSize)
      std::fill(core_->Ram().begin() + (stackBottom_ - kRamBase),
                core_->Ram().begin() + (estack->address - kRamBase), kStackPattern);
  }
  return true;
}

// Unicorn maps whole pages, while blocks are smaller: with 4096-byte pages the three GPIO ports
// share the page at 0x48000000. The set reduces such repeats to one mapping, since mapping a page
// twice is an error.
bool Board::MapPeripherals(std::string *error) {
  std::size_t size = 0;
  if (uc_query(core_->Engine(), UC_QUERY_PAGE_SIZE, &size) != UC_ERR_OK || size == 0) size = 4096;
  const auto pageSize = static_cast<std::uint32_t>(size);
  std::set<std::uint32_t> bases;
  for (const Region &r : bus_.Regions()) {
    // Rounding the base down and stepping by pages covers a block that starts inside a page or
    // spans several.
    for (std::uint32_t page = r.base & ~(pageSize - 1U); page < r.base + r.size; page += pageSize)
      bases.insert(page);
  }
  for (const std::uint32_t base : bases) {
    // Unicorn keeps the raw Page pointer, so each Page is allocated on its own: its address holds
    // while the vector grows.
    pages_.push_back(std::make_unique<Page>(Page{this, base}));
    const uc_err err = uc_mmio_map(core_->Engine(), base, pageSize, OnRead, pages_.back().get(),
                                   OnWrite, pages_.back().get());
    if (err != UC_ERR_OK) {
      *error = "unicorn: mapping " + Hex(base) + ": " + uc_strerror(err);
      return false;
    }
  }
  return true;
}

bool Board::InstallHooks(std::string *error) {
  uc_engine *uc = core_->Engine();
  uc_hook code = 0, interrupt = 0, bad = 0;
  // A begin above the end, here 1 and 0, is Unicorn's way to hook every address.
  uc_err err = uc_hook_add(uc, &code, UC_HOOK_CODE, reinterpret_cast<void *>(OnCode), this,
                           std::uint64_t{1}, std::uint64_t{0});
  if (err == UC_ERR_OK)
    err = uc_hook_add(uc, &interrupt, UC_HOOK_INTR, reinterpret_cast<void *>(OnInterrupt), this,
                      std::uint64_t{1}, std::uint64_t{0});
  if (err == UC_ERR_OK)
    err = uc_hook_add(uc, &bad, UC_HOOK_MEM_INVALID, reinterpret_cast<void *>(OnBadAccess), this,
                      std::uint64_t{1}, std::uint64_t{0});
  if (err != UC_ERR_OK) *error = std::string("unicorn: ") + uc_strerror(err);
  return err == UC_ERR_OK;
}

// A short run with no input, every backward branch inside main noted with when it was last
// taken: the head is the lowest target still taken in the last fifth of the run. An image
// that stops in that run has no head: the real run then stops the same way, with no pass.
bool Board::FindLoopHead(const ElfImage &image, std::string *error) {
  // The probe is a separate board with the same options, so its run leaves no trace in this one's
  // clock, RAM or logs. It calls Load alone, not Create, which would look for a loop head again
  // without end.
  std::unique_ptr<Board> probe(new Board(options_));
  if (!probe->Load(image, error)) return false;
  probe->findingLoopHead_ = true;
  // Thumb instructions start on even addresses, so one slot per halfword is enough; 0 means that
  // no backward branch went there.
  probe->branchTakenAt_.assign((mainEnd_ - mainBegin_) / 2U + 1U, 0);
  const std::vector<Input> inputs = {{kLoopHeadRunMs * kUnitsPerMs, Input::Kind::End, {}}};
  // loopHead_ stays 0 here and Create still succeeds.
  if (!probe->Run(inputs)) return true;
  // For a probe of 1,000,000 cycles this is 800,000: loops of the start-up code were last taken
  // before it and drop out.
  const std::uint64_t steady = probe->clock_.cycles - probe->clock_.cycles / 5U;
  // Scanning upwards makes the first hit the lowest target, so the outer loop wins over loops
  // nested further down in it.
  for (std::size_t i = 0; i < probe->branchTakenAt_.size(); ++i) {
    if (probe->branchTakenAt_[i] >= steady && probe->branchTakenAt_[i] != 0) {
      loopHead_ = mainBegin_ + static_cast<std::uint32_t>(2U * i);
      return true;
    }
  }
  *error = "no backward branch inside main is taken once the loop runs";
  return false;
}

// ---------------------------------------------------------------------------------------
// Running

bool Board::Run(const std::vector<Input> &inputs) {
  // Only the pointer is kept, so the caller's vector must outlive the run. Advance walks it once
  // from the front and relies on its time order.
  inputs_ = &inputs;
  // The button pulls its pin low, hence the negation. This starting level is not recorded as an
  // edge.
  gpioC_.SetInput(kButtonPin, !options_.buttonHeld);
  // Sets nextEvent_ to the first input's time; until then it is kNever, and Instruction would see
  // no event due.
  Reschedule();
  uc_engine *uc = core_->Engine();
  uc_reg_write(uc, UC_ARM_REG_SP, &resetSp_);
  // Bit 0 selects Thumb state. No timeout and no instruction limit are given, so a run normally
  // ends through Stop.
  const uc_err err = uc_emu_start(uc, resetPc_ | 1U, 0, 0, 0);
  // The End input usually arrives in the middle of a pass, which is closed here so that it still
  // counts.
  if (inPass_) FinishPass();
  // A fault noted by Stop says more than Unicorn's own error, so the latter is used only when
  // there is none.
  if (fault_.empty() && err != UC_ERR_OK) Stop(std::string("unicorn: ") + uc_strerror(err));
  if (fault_.empty() && !stopping_) fault_ = "the image stopped before the end of the script";
  return fault_.empty();
}

// The first fault wins and later ones are dropped; an empty text ends the run without a fault. The
// hook that called this still runs to its end, and stopping_ makes Instruction ignore whatever
// follows.
void Board::Stop(const std::string &fault) {
  if (fault_.empty() && !fault.empty()) fault_ = fault + " (instruction at " + Hex(pc_) + ")";
  stopping_ = true;
  uc_emu_stop(core_->Engine());
}

// Devices can only raise into faults_; the bus callbacks call this after each access to turn that
// into a stop at the instruction responsible.
void Board::CheckFaults() {
  if (faults_.Raised() && fault_.empty()) Stop(faults_.Message());
}

void Board::OnCode(uc_engine *, std::uint64_t address, std::uint32_t, void *board) {
  static_cast<Board *>(board)->Instruction(static_cast<std::uint32_t>(address));
}

// Every instruction executed is one cycle, counted before it runs: a register it reads sees
// the time after it. An exception is taken before the instruction instead.
void Board::Instruction(std::uint32_t pc) {
  if (stopping_) return;
  // A tick that falls due inside the handler waits for its return. When the exception is taken,
  // this instruction has not run and is not counted; it comes through here again after the return.
  if (tickPending_ && !inHandler_ && TakeSysTick(pc)) return;
  ++clock_.cycles;
  // The unit is one cycle at 80 MHz, so a cycle at 16 MHz adds 5.
  clock_.now += clock_.unitsPerCycle;
  if (inHandler_) {
    ++totals_.handlerInstructions;
  } else {
    // The pass is cut before the count below, so the head's own instruction belongs to the new
    // pass.
    if (pc == loopHead_) CutPass();
    // Needs pc_ to hold the previous instruction still, so it comes before the update below.
    if (findingLoopHead_) WatchBranch(pc);
    ++pass_.instructions;
  }
  pc_ = pc;
  // Two cached thresholds keep device and script work out of the path that runs for each
  // instruction. One is in cycles and the other in time units, as their ratio changes with the
  // core clock.
  if (clock_.cycles >= tickDue_ || clock_.now >= nextEvent_) Advance();
}

// True means the instruction at pc must not be counted: the handler was entered, or entering it
// failed and the run stops. When Enter refuses without an error, the tick stays pending and is
// tried again at the next instruction.
bool Board::TakeSysTick(std::uint32_t pc) {
  std::string error;
  if (!core_->Enter(pc, sysTickHandler_, &error)) {
    if (!error.empty()) Stop(error);
    return !error.empty();
  }
  // Cleared on entry, so an expiry during the handler sets it anew and leads to another entry
  // after the return.
  tickPending_ = false;
  inHandler_ = true;
  ++totals_.handlerEntries;
  // Both clocks move together: at 16 MHz the 12 cycles add 60 time units.
  clock_.cycles += kEntryCycles;
  clock_.now += kEntryCycles * clock_.unitsPerCycle;
  return true;
}

void Board::OnInterrupt(uc_engine *uc, std::uint32_t number, void *context) {
  auto *board = static_cast<Board *>(context);
  std::uint32_t pc = 0;
  uc_reg_read(uc, UC_ARM_REG_PC, &pc);
  if (number != kExceptionExit) {
    board->Stop("CPU exception " + std::to_string(number) +
                ": an undefined, supervisor-call or breakpoint instruction, or a fault");
    return;
  }
  std::string error;
  // Without a handler running there is no stacked frame to return to, so this is caught before
  // Return would unstack one.
  if (!board->inHandler_) {
    board->Stop("a branch to " + Hex(pc | 1U) + " outside any exception handler");
  } else if (!board->core_->Return(pc, &error)) {
    board->Stop(error);
  } else {
    board->inHandler_ = false;
    board->clock_.cycles += kReturnCycles;
    board->clock_.now += kReturnCycles * board->clock_.unitsPerCycle;
  }
}

bool Board::OnBadAccess(uc_engine *, uc_mem_type type, std::uint64_t address, int, std::int64_t,
                        void *context) {
  const std::string at = Hex(static_cast<std::uint32_t>(address));
  static_cast<Board *>(context)->Stop(
      type == UC_MEM_WRITE_PROT       ? "write of " + at + ": flash is read-only"
      : type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch at " + at + ": nothing modelled there"
      : type == UC_MEM_WRITE_UNMAPPED ? "write of " + at + ": nothing modelled there"
                                      : "read of " + at + ": nothing modelled there");
  // False tells Unicorn not to retry the access; emulation ends with an error, but Run keeps the
  // text given to Stop above.
  return false;
}

std::uint64_t Board::OnRead(uc_engine *, std::uint64_t offset, unsigned size, void *context) {
  const auto *page = static_cast<const Page *>(context);
  Board &b = *page->board;
  const std::uint32_t value = b.bus_.Read(page->base + static_cast<std::uint32_t>(offset), size);
  b.CheckFaults();
  return value;
}

void Board::OnWrite(uc_engine *, std::uint64_t offset, unsigned size, std::uint64_t value,
                    void *context) {
  const auto *page = static_cast<const Page *>(context);
  Board &b = *page->board;
  b.bus_.Write(page->base + static_cast<std::uint32_t>(offset), size,
               static_cast<std::uint32_t>(value));
  b.CheckFaults();
  // A write can start SysTick or a transmission, or change a clock, so the cached thresholds are
  // refreshed at once. Otherwise a timer just enabled would stay hidden behind a tickDue_ of
  // kNever.
  b.Reschedule();
}

void Board::Advance() {
  // Several expiries can lie behind the clock, for instance when a short reload passes during the
  // exception entry cycles. Each Expire moves the due cycle on, while tickPending_ is one flag, so
  // they merge into a single exception.
  while (clock_.cycles >= sysTick_.DueCycle()) {
    if (sysTick_.Expire()) tickPending_ = true;
  }
  usart_.Advance();
  // Inputs that share a time are all applied here, in script order.
  while (nextInput_ < inputs_->size() && (*inputs_)[nextInput_].time <= clock_.now)
    Apply((*inputs_)[nextInput_++]);
  Reschedule();
}

void Board::Reschedule() {
  tickDue_ = sysTick_.DueCycle();
  const std::uint64_t input =
      inputs_ != nullptr && nextInput_ < inputs_->size() ? (*inputs_)[nextInput_].time : kNever;
  nextEvent_ = std::min(usart_.NextEvent(), input);
}

void Board::Apply(const Input &input) {
  switch (input.kind) {
    case Input::Kind::Send:
      usart_.Send(input.bytes);
      break;
    case Input::Kind::Button:
      gpioC_.SetInput(kButtonPin, input.high);
      Record(Pin::Button, input.high);
      break;
    case Input::Kind::End:
      // The empty text makes this the regular end, for which Run returns true.
      Stop("");
      break;
  }
}

// ---------------------------------------------------------------------------------------
// Passes

bool Board::Moving() const {
  // Only one byte is read, so the image's mode has to fit in the first byte of the variable.
  const std::uint8_t mode = core_->Ram()[app_->motorMode];
  return mode == kModeJog || mode == kModeLoad;
}

bool Board::TxIdle() const {
  return core_->Word(kRamBase + app_->txCursor) == core_->Word(kRamBase + app_->txPieceEnd);
}

// Runs each time the loop head is about to execute outside the handler. The first call ends the
// start-up phase, whose instructions are kept apart; later ones close the pass before.
void Board::CutPass() {
  if (inPass_) {
    FinishPass();
  } else {
    totals_.startupInstructions = pass_.instructions;
    inPass_ = true;
  }
  pass_.number = ++totals_.passes;
  pass_.startTime = clock_.now;
  pass_.instructions = 0;
  const bool moving = Moving();
  // An end of kNever marks a motion as open. With motion seen at passes 5 and 6 but not at 7, one
  // entry results, from the start of pass 5 to the start of pass 7.
  if (moving && (motions_.empty() || motions_.back().end != kNever)) {
    motions_.push_back({clock_.now});
  } else if (!moving && !motions_.empty() && motions_.back().end == kNever) {
    motions_.back().end = clock_.now;
  }
  // The assignment also clears the last pass's flags; PinChanged and Received then add theirs
  // while the pass runs.
  pass_.flags = moving ? kMotion : 0;
  pass_.lines.clear();
  txIdleAtStart_ = TxIdle();
}

// A frame was formatted in the pass if the transmitter's frame was done when it began and
// is not now; its type's first letter, in the frame's first piece, tells which.
void Board::FinishPass() {
  if (txIdleAtStart_ && !TxIdle()) {
    // txPiece points at a string_view: its first word is the length and the word at +4 the text's
    // address. Nine characters precede the type's first letter.
    const std::uint32_t firstPiece = core_->Word(kRamBase + app_->txPiece);
    const std::uint32_t letter = core_->Word(firstPiece + 4U) + 9U; // {"type":"?
    // Reads the aligned word that holds the letter and shifts its byte down: for an address ending
    // in 2 the shift is 16, as the core is little-endian.
    const char kind = static_cast<char>(core_->Word(letter & ~3U) >> (8U * (letter & 3U)));
    pass_.flags |= kind == 'h' ? kHelloFrame : kStatusFrame;
  }
  totals_.instructions += pass_.instructions;
  for (PassCategory &c : categories_) {
    // One pass can count in several categories: with a motion running and STEP raised it counts
    // under 0, kMotion and kStepRise.
    if ((pass_.flags & c.flags) != c.flags) continue;
    ++c.passes;
    // The strict comparison keeps the earliest of equally long passes.
    if (pass_.instructions > c.longest.instructions) c.longest = pass_;
  }
}

void Board::WatchBranch(std::uint32_t pc) {
  // Unsigned wrap again: an address below main becomes huge and fails the same comparison as one
  // past its end.
  const bool inMain = pc - mainBegin_ < mainEnd_ - mainBegin_;
  const bool fromMain = pc_ - mainBegin_ < mainEnd_ - mainBegin_;
  // Both ends must lie in main, so a function or handler returning into main is not taken for a
  // branch. Equality admits an instruction that branches to itself.
  if (inMain && fromMain && pc <= pc_) branchTakenAt_[(pc - mainBegin_) / 2U] = clock_.cycles;
}

// ---------------------------------------------------------------------------------------
// Pins and the receive line

void Board::PinChanged(char port, unsigned pin, bool high) {
  // The board's wiring: STEP, DIR and ENABLE on PB4 to PB6, the LED on PA5. Changes on other pins
  // are ignored.
  if (port == 'B' && pin == 4) {
    Record(Pin::Step, high);
    pass_.flags |= high ? kStepRise : kStepFall;
  } else if (port == 'B' && pin == 5) {
    Record(Pin::Dir, high);
  } else if (port == 'B' && pin == 6) {
    Record(Pin::Enable, high);
  } else if (port == 'A' && pin == 5) {
    Record(Pin::Led, high);
  }
}

void Board::Record(Pin pin, bool high) {
  std::uint32_t rate = 0;
  std::memcpy(&rate, core_->Ram().data() + app_->currentRateHz, sizeof rate);
  edges_.push_back({clock_.now, clock_.cycles, pin, high, rate});
}

void Board::Received(std::uint8_t byte) {
  // rxLine_ outlives a pass, so a line spread over several is credited to the one that takes its
  // line feed.
  if (byte != '\n') {
    rxLine_ += static_cast<char>(byte);
    return;
  }
  pass_.flags |= kLine;
  if (!pass_.lines.empty()) pass_.lines += '\n';
  pass_.lines += rxLine_;
  rxLine_.clear();
}

Totals Board::Summary() const {
  Totals t = totals_;
  t.cycles = clock_.cycles;
  t.loopHead = loopHead_;
  return t;
}

std::uint64_t Board::StackHighWater() const {
  if (stackBottom_ == 0) return 0;
  const std::uint32_t top = resetSp_;
  // The stack grows down, so the first word from the bottom that lost its pattern marks the
  // deepest use. With the top at 0x20018000 and that word at 0x20017F00, the result is 256 bytes.
  for (std::uint32_t at = stackBottom_; at + 4 <= top; at += 4) {
    const std::uint8_t *word = core_->Ram().data() + (at - kRamBase);
    if (word[0] != kStackPattern || word[1] != kStackPattern || word[2] != kStackPattern ||
        word[3] != kStackPattern)
      return top - at;
  }
  return 0;
}

} // namespace ib
