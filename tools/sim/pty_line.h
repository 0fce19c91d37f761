// A pseudo-terminal as the board's serial line: its far end (/dev/pts/N) is the device that
// any serial program opens.
#pragma once

#include <cstddef>
#include <string>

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

  // Whether some program has the device open now. When the last one closes it, whatever it
  // left unread is dropped, so the next one starts from fresh bytes.
  bool Attached();

  // Bytes the far end wrote, up to `size`; 0 when there are none.
  std::size_t Read(unsigned char *buffer, std::size_t size);
  // Hands bytes to the far end; what a reader too slow to keep up leaves no room for is lost,
  // as on a real line.
  void Write(const unsigned char *bytes, std::size_t size);

 private:
  void DropUnread();

  int master_ = -1;
  std::string path_;
  bool attached_ = false;
};

} // namespace sim
