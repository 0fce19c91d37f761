// Who is connected to quill serve and who holds each axis: the one place that decides who may
// move an axis, and whether the holder still vouches for the motion it started.
//
// Each client gets a secret, which only it is told and with which it signs its requests, and a
// display name, which is all that others see. One client holds an axis at a time; the others
// watch. Every change of an axis's holder starts a new epoch of its control: a motion carries
// the epoch it started in as its ticket, and is kept only while that epoch lasts, its holder's
// connection is open, its last keep is under 300 ms old and the server itself still serves
// (its event loop turned within the same 300 ms).
//
// Thread-safe: the event loop and the axes' threads ask it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quilltool::serve {

inline constexpr std::int64_t kKeepFreshMs = 300;

struct Ticket {
  std::uint64_t epoch = 0;
};

class Registry {
 public:
  // counting: keep each client's request numbers, for the soak's checks (--instrument).
  Registry(int axes, bool counting);

  struct Joined {
    std::string secret; // 32 hex digits from the system's random source
    std::string name;   // "page 3": what other clients see
  };
  Joined Join(std::string_view kind);
  // The client's connection has closed: it drops out, and so does its hold on any axis.
  void Leave(const std::string &secret);
  // The display name of a connected client; empty if the secret names none.
  std::string NameOf(const std::string &secret) const;
  // A few words of the client's own shown beside its name: "program 3 (fit.py)".
  void Label(const std::string &secret, const std::string &label);
  // Every connected client's name, in the order they came.
  std::vector<std::string> Names() const;
  void Keep(const std::string &secret, std::int64_t nowMs);
  // A request's number, counted (with --instrument only) to show nothing was lost or doubled.
  void Count(const std::string &secret, std::uint64_t seq);

  std::string HolderName(int axis) const; // empty: nobody holds it
  bool Holds(int axis, const std::string &secret) const;
  // The name of another connected client that holds the axis; empty if none does.
  std::string OtherHolder(int axis, const std::string &secret) const;
  // The holder gives control back (a new epoch: its motion stops); false if it held nothing.
  bool GiveBack(int axis, const std::string &secret);
  // Gives the axis to a connected client (a new epoch, unless it held it already). False if
  // the secret names no connected client.
  bool Take(int axis, const std::string &secret);
  // The ticket for a motion the holder starts now; none if the secret does not hold the axis.
  std::optional<Ticket> TicketFor(int axis, const std::string &secret) const;
  // The epoch lasts and its holder is connected.
  bool StillHeld(int axis, Ticket ticket) const;
  // StillHeld, a keep under 300 ms old, and the server's loop turned within 300 ms.
  bool Vouches(int axis, Ticket ticket, std::int64_t nowMs) const;
  // The event loop calls this as it turns.
  void ServingTick(std::int64_t nowMs);

  // Called after each change of an axis's holder (outside the lock): the new holder's name.
  void OnControlChange(std::function<void(int axis, const std::string &holderName)> listener);

  nlohmann::json Stats() const;

 private:
  struct Member {
    std::string name;
    std::uint64_t joined = 0; // its turn among the clients
    std::int64_t keptMs = -1;
    // Request numbers, with --instrument only.
    std::set<std::uint64_t> recent; // above highest - 4096
    std::uint64_t highest = 0;
    std::uint64_t received = 0;
    std::uint64_t repeated = 0;
  };
  struct Hold {
    std::string secret; // empty: nobody
    std::uint64_t epoch = 0;
  };
  bool HeldLocked(int axis, Ticket ticket) const;
  void Changed(const std::vector<int> &axes);
  static nlohmann::json MemberStats(const Member &m);

  const bool counting_;
  mutable std::mutex mutex_;
  std::map<std::string, Member> members_;
  std::vector<Hold> holds_;
  std::uint64_t joined_ = 0;
  std::int64_t servingMs_ = -1;
  nlohmann::json closedStats_ = nlohmann::json::array();
  std::function<void(int, const std::string &)> listener_;
};

} // namespace quilltool::serve
