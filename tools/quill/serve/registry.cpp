// Clients, their secrets and keeps, and the holder of each axis with its epoch.
#include "registry.h"

#include <algorithm>
#include <random>

namespace quilltool::serve {

namespace {

// Members are stored by secret, and each axis's hold keeps only its holder's secret, so names are
// looked up when asked for. Take, GiveBack and Leave change holds and raise the axis's epoch,
// which ends every ticket issued before. They pass the change to Changed once the mutex is
// released, because it locks again and the mutex is not recursive. Keep and ServingTick record
// times that Vouches later weighs together with the ticket.
constexpr std::uint64_t kSeqWindow = 4096;
constexpr std::size_t kClosedKept = 2000;

std::string NewSecret() {
  std::random_device random;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string secret;
  while (secret.size() < 32) {
    // One draw gives eight hex digits, lowest four bits first, so four draws fill the 32 that
    // requests.cpp demands of a secret.
    const unsigned bits = random();
    for (int i = 0; i < 8 && secret.size() < 32; ++i)
      secret.push_back(kHex[(bits >> (4 * i)) & 15U]);
  }
  return secret;
}

} // namespace

Registry::Registry(int axes, bool counting)
    : counting_(counting), holds_(static_cast<std::size_t>(axes)) {}

Registry::Joined Registry::Join(std::string_view kind) {
  std::lock_guard lock(mutex_);
  // The count is shared by all kinds and never reused: a page and then a program become "page 1"
  // and "program 2".
  Joined joined{NewSecret(), std::string(kind) + " " + std::to_string(++joined_)};
  Member member;
  member.name = joined.name;
  member.joined = joined_;
  members_[joined.secret] = std::move(member);
  return joined;
}

void Registry::Leave(const std::string &secret) {
  std::vector<int> released;
  {
    std::lock_guard lock(mutex_);
    const auto found = members_.find(secret);
    if (found == members_.end()) return;
    if (counting_) {
      closedStats_.push_back(MemberStats(found->second));
      if (closedStats_.size() > kClosedKept) closedStats_.erase(closedStats_.begin());
    }
    members_.erase(found);
    // A client may hold several axes, so the search goes on after a match. Member and holds go
    // under one lock, so no caller sees an axis held by a client already removed.
    for (std::size_t axis = 0; axis < holds_.size(); ++axis) {
      if (holds_[axis].secret != secret) continue;
      holds_[axis].secret.clear();
      ++holds_[axis].epoch;
      released.push_back(static_cast<int>(axis));
    }
  }
  Changed(released);
}

std::string Registry::NameOf(const std::string &secret) const {
  std::lock_guard lock(mutex_);
  const auto found = members_.find(secret);
  return found == members_.end() ? std::string() : found->second.name;
}

void Registry::Label(const std::string &secret, const std::string &label) {
  std::lock_guard lock(mutex_);
  const auto found = members_.find(secret);
  if (found == members_.end()) return;
  std::string &name = found->second.name;
  // Cutting at the first " (" replaces an earlier label: "program 3 (a)" labelled b becomes
  // "program 3 (b)". Without one, find gives npos and the whole name stays.
  name = name.substr(0, name.find(" (")) + " (" + label + ")";
}

std::vector<std::string> Registry::Names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::uint64_t, std::string>> ordered;
  for (const auto &[secret, m] : members_)
    ordered.emplace_back(m.joined, m.name);
  // The map runs in order of the random secrets, so the turn restores the order of joining.
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> names;
  for (auto &[turn, name] : ordered)
    names.push_back(std::move(name));
  return names;
}

void Registry::Keep(const std::string &secret, std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  if (const auto found = members_.find(secret); found != members_.end())
    found->second.keptMs = nowMs;
}

void Registry::Count(const std::string &secret, std::uint64_t seq) {
  if (!counting_) return;
  std::lock_guard lock(mutex_);
  const auto found = members_.find(secret);
  if (found == members_.end()) return;
  Member &m = found->second;
  // With highest at 5000, 904 and below count as repeated unseen, while 905 and up are looked up
  // in recent. The first test keeps the unsigned subtraction from wrapping while highest is under
  // 4096.
  const bool old = m.highest >= kSeqWindow && seq <= m.highest - kSeqWindow;
  if (old || !m.recent.insert(seq).second) {
    ++m.repeated;
    return;
  }
  ++m.received;
  m.highest = std::max(m.highest, seq);
  // The set is sorted, so the numbers that left the window are at its front; at most 4096 stay.
  while (!m.recent.empty() && m.highest >= kSeqWindow && *m.recent.begin() <= m.highest - kSeqWindow)
    m.recent.erase(m.recent.begin());
}

std::string Registry::HolderName(int axis) const {
  std::lock_guard lock(mutex_);
  const std::string &secret = holds_.at(static_cast<std::size_t>(axis)).secret;
  const auto found = members_.find(secret);
  return found == members_.end() ? std::string() : found->second.name;
}

bool Registry::Holds(int axis, const std::string &secret) const {
  std::lock_guard lock(mutex_);
  // A free axis has an empty secret, which an empty argument would otherwise match.
  return !secret.empty() && holds_.at(static_cast<std::size_t>(axis)).secret == secret;
}

std::string Registry::OtherHolder(int axis, const std::string &secret) const {
  std::lock_guard lock(mutex_);
  const std::string &holder = holds_.at(static_cast<std::size_t>(axis)).secret;
  const auto found = members_.find(holder);
  return holder == secret || found == members_.end() ? std::string() : found->second.name;
}

bool Registry::GiveBack(int axis, const std::string &secret) {
  {
    std::lock_guard lock(mutex_);
    Hold &hold = holds_.at(static_cast<std::size_t>(axis));
    if (secret.empty() || hold.secret != secret) return false;
    hold.secret.clear();
    ++hold.epoch;
  }
  Changed({axis});
  return true;
}

bool Registry::Take(int axis, const std::string &secret) {
  {
    std::lock_guard lock(mutex_);
    // A client that has left must not gain a hold, since its Leave has already run and would not
    // release it.
    if (members_.count(secret) == 0) return false;
    Hold &hold = holds_.at(static_cast<std::size_t>(axis));
    // Taking an axis again keeps the epoch, so the holder's running motion keeps its ticket.
    // Another holder is replaced without being asked.
    if (hold.secret == secret) return true;
    hold.secret = secret;
    ++hold.epoch;
  }
  Changed({axis});
  return true;
}

std::optional<Ticket> Registry::TicketFor(int axis, const std::string &secret) const {
  std::lock_guard lock(mutex_);
  const Hold &hold = holds_.at(static_cast<std::size_t>(axis));
  if (secret.empty() || hold.secret != secret) return std::nullopt;
  return Ticket{hold.epoch};
}

// The caller must hold mutex_. If a client takes an axis at epoch 1, gives it back (2) and takes
// it again (3), a ticket from epoch 1 stays dead.
bool Registry::HeldLocked(int axis, Ticket ticket) const {
  const Hold &hold = holds_.at(static_cast<std::size_t>(axis));
  return hold.epoch == ticket.epoch && !hold.secret.empty() && members_.count(hold.secret) != 0;
}

bool Registry::StillHeld(int axis, Ticket ticket) const {
  std::lock_guard lock(mutex_);
  return HeldLocked(axis, ticket);
}

bool Registry::Vouches(int axis, Ticket ticket, std::int64_t nowMs) const {
  std::lock_guard lock(mutex_);
  if (!HeldLocked(axis, ticket)) return false;
  // Before the first tick nothing is vouched for. An age of 299 ms passes and 300 does not; ticks,
  // keeps and nowMs must come from one clock.
  if (servingMs_ < 0 || nowMs - servingMs_ >= kKeepFreshMs) return false;
  const Member &holder = members_.at(holds_.at(static_cast<std::size_t>(axis)).secret);
  return holder.keptMs >= 0 && nowMs - holder.keptMs < kKeepFreshMs;
}

void Registry::ServingTick(std::int64_t nowMs) {
  std::lock_guard lock(mutex_);
  servingMs_ = nowMs;
}

void Registry::OnControlChange(std::function<void(int, const std::string &)> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

void Registry::Changed(const std::vector<int> &axes) {
  std::function<void(int, const std::string &)> listener;
  {
    std::lock_guard lock(mutex_);
    // The copy lets the listener run unlocked and call the registry itself. HolderName is read at
    // the call, so after a quick second change it gives the newer holder.
    listener = listener_;
  }
  if (!listener) return;
  for (const int axis : axes)
    listener(axis, HolderName(axis));
}

nlohmann::json Registry::MemberStats(const Member &m) {
  return {{"name", m.name}, {"received", m.received}, {"repeated", m.repeated}, {"highest", m.highest}};
}

nlohmann::json Registry::Stats() const {
  std::lock_guard lock(mutex_);
  nlohmann::json open = nlohmann::json::array();
  for (const auto &[secret, m] : members_)
    open.push_back(MemberStats(m));
  return {{"open", open}, {"closed", closedStats_}};
}

} // namespace quilltool::serve
