// A connection's outgoing queue: texts written in order, one write at a time, and bounded, so
// that a client that does not read costs the server a known amount of memory at most.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>

namespace quilltool::serve {

template <typename Socket>
class Outbox {
 public:
  Outbox(Socket &socket, std::size_t most) : socket_(socket), most_(most) {}

  // Queues text; false, queueing nothing, if that would pass the bound. The write keeps owner
  // alive, and calls failed if it fails.
  bool Add(const std::shared_ptr<const std::string> &text, const std::shared_ptr<void> &owner,
           const std::function<void()> &failed) {
    if (queued_ + text->size() > most_) return false;
    queue_.push_back(text);
    queued_ += text->size();
    Write(owner, failed);
    return true;
  }

 private:
  void Write(const std::shared_ptr<void> &owner, const std::function<void()> &failed) {
    if (writing_ || queue_.empty()) return;
    writing_ = true;
    sending_.assign(queue_.begin(), queue_.end());
    queue_.clear();
    std::vector<boost::asio::const_buffer> buffers;
    for (const auto &text : sending_)
      buffers.push_back(boost::asio::buffer(*text));
    boost::asio::async_write(socket_, buffers,
                             [this, owner, failed](const boost::system::error_code &error,
                                                   std::size_t sent) {
                               writing_ = false;
                               queued_ -= sent;
                               sending_.clear();
                               if (error) {
                                 failed();
                                 return;
                               }
                               Write(owner, failed);
                             });
  }

  Socket &socket_;
  const std::size_t most_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::vector<std::shared_ptr<const std::string>> sending_;
  std::size_t queued_ = 0; // in queue_ and sending_
  bool writing_ = false;
};

} // namespace quilltool::serve
