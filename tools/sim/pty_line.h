// A pseudo-terminal as the board's serial line: its far end (/dev/pts/N) is the device that
// any serial program opens.
//
// fq-sim keeps a descriptor of the far end itself for the whole run. Through it, it drops what
// the last program left unread, and lifts the exclusive flag (TIOCEXCL) that a program killed
// while holding the device leaves behind: the kernel keeps that flag on a pseudo-terminal
// after the last close, and refuses every later open but root's while it is set, which only
// a descriptor already open can undo. Holding that descriptor means the master never reports
// a hang-up, so programs coming and going are seen as opens and closes of the device node
// (inotify), and whether a close was the last one by looking for any other process that
// still has the device open (HolderLookup, on its own thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "holder_lookup.h"

namespace sim {

class PtyLine {
 public:
  PtyLine() = default;
  ~PtyLine();
  PtyLine(const PtyLine &) = delete;
  PtyLine &operator=(const PtyLine &) = delete;

  // Opens the pair with the line raw (no echo, no line-end mapping, 8 bits, 115200 baud).
  bool Open(std::string *error);
  const std::string &Path() const { return path_; }
  int Fd() const { return master_; }
  // Readable when a program has opened or closed the device, or when the look-up after a
  // close has finished: then call Watch().
  int WatchFd() const { return watch_; }
  int LookupFd() const { return lookup_->Fd(); }

  // Takes the opens and closes seen since the last call, and the look-up's answer. When the
  // last program has closed the device, what it left unread is dropped, so the next one
  // starts from fresh bytes, and an exclusive flag it left is lifted; the returned text then
  // says so (else it is empty).
  std::string Watch();
  // Whether some program has the device open now, as of the last Watch().
  bool Attached() const { return attached_; }
  // Times a program has come to the device while no other had it open; a new value means
  // the program reading it now is not the one that read it before.
  std::uint64_t Arrivals() const { return arrivals_; }

  // Bytes the far end wrote, up to `size`; 0 when there are none.
  std::size_t Read(unsigned char *buffer, std::size_t size);
  // Hands bytes to the far end, in order, with those held before them. What a reader that
  // has fallen behind has no room for is held and passed on as it reads, as a serial
  // driver's buffer would; never dropped while a program has the device open.
  void Write(const std::string &bytes);
  // Bytes held for the reader; while there are any, call Write (with nothing new) once the
  // master is writable.
  std::size_t Held() const { return held_.size(); }

 private:
  void Opened();
  std::string LastClosed();

  int master_ = -1;
  int far_ = -1;   // fq-sim's own descriptor of the device
  int watch_ = -1; // inotify on the device node
  std::string path_;
  std::unique_ptr<HolderLookup> lookup_;
  std::uint64_t lastCloseLookup_ = 0; // the look-up asked at the latest close, 0 once settled
  bool attached_ = false;
  std::uint64_t arrivals_ = 0;
  std::string held_; // for the reader, who has had no room for them yet
};

} // namespace sim
