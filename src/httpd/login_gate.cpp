// The turns of login posts (login_gate.h): the policy's answers carried out, and the turns on
// the CLI.
#include "httpd/login_gate.h"

#include <charconv>
#include <memory>
#include <utility>

#include "kel/log.h"

// Its fields are read and written under the gate's lock only.
struct AdminLoginGate::Ticket {
  // A ticket exists only for a try the policy gave an id. It is shared through request.admission,
  // so the try lives until the server drops that pointer and the last reference goes.
  Ticket(AdminLoginGate* owner, kel::HTTPd* httpd, LoginPolicy::TryId number)
      : gate(owner), server(httpd), id(number) {}
  // Destruction gives the place back: ReleaseLogin ends the try in the policy and ends its CLI
  // turn, if it had one.
  ~Ticket() { gate->ReleaseLogin(*this); }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  AdminLoginGate* gate;
  kel::HTTPd* server;
  LoginPolicy::TryId id;
  // Turn numbers start at 1 because GiveTurn increments before it returns, so 0 can mean that no
  // turn was given.
  std::uint64_t checkTurn = 0;  // its turn on the CLI, once it got its place
};

void AdminLoginGate::SetNewAddressLimits(int tries, int triesPerNet) {
  kel::MutexLock lock(loginGateMutex_);
  policy_.SetNewAddressLimits(tries, triesPerNet);
}

void AdminLoginGate::SetBehindLimits(int triesPerWideNet, int triesBehind) {
  kel::MutexLock lock(loginGateMutex_);
  policy_.SetBehindLimits(triesPerWideNet, triesBehind);
}

void AdminLoginGate::SetChecksAtOnce(int checks) {
  kel::MutexLock lock(loginGateMutex_);
  policy_.SetChecksAtOnce(checks);
}

void AdminLoginGate::SetClock(SteadyNow clock) {
  kel::MutexLock lock(loginGateMutex_);
  clock_ = std::move(clock);
}

// Without a test clock this is the steady clock. It is read only under loginGateMutex_, the same
// lock SetClock writes clock_ under.
kel::SteadyClock::time_point AdminLoginGate::Now() const {
  return clock_ ? clock_() : kel::SteadyClock::now();
}

int AdminLoginGate::Tries(const std::string& address) const {
  kel::MutexLock lock(loginGateMutex_);
  return policy_.Tries(address);
}

int AdminLoginGate::TriesBehind() const {
  kel::MutexLock lock(loginGateMutex_);
  return policy_.TriesBehind();
}

std::size_t AdminLoginGate::NetworksHeld() const {
  kel::MutexLock lock(loginGateMutex_);
  return policy_.NetworksHeld();
}

void AdminLoginGate::Log(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) kel::logline("Httpd") << line;
}

kel::HTTPd::Admission AdminLoginGate::AdmitLogin(kel::HTTPd& server, kel::HTTPd::Request& request,
                                                 kel::SteadyClock::time_point& retryAt,
                                                 const History& history) {
  using Admission = kel::HTTPd::Admission;
  // A post's first ask carries no admission, which marks it as arriving. Every later ask of a held
  // post finds the ticket made here.
  auto ticket = std::static_pointer_cast<Ticket>(request.admission);
  Pause pause;
  const bool arriving = ticket == nullptr;
  LoginPolicy::Decision decision;
  std::vector<std::string> report;
  {
    kel::MutexLock lock(loginGateMutex_);
    const kel::SteadyClock::time_point now = Now();
    if (arriving) {
      // The history callback may fill pause, as tests do. Passing it as a bool makes the policy
      // give the turn now and report the delay, instead of setting the turn later.
      const AddressRecord record = history(request.address, pause);
      decision = policy_.Arrive(request.address, record, now, static_cast<bool>(pause));
      if (decision.id != 0) {
        // A refused arrival gets id 0 and keeps no ticket, so nothing is released for it later.
        ticket = std::make_shared<Ticket>(this, &server, decision.id);
        request.admission = ticket;
      }
    } else {
      decision = policy_.Ask(ticket->id, now);
    }
    // A post may be answered kGo on several asks. The zero check gives it exactly one CLI turn, in
    // the order the places were given.
    if (decision.verdict == LoginVerdict::kGo && ticket->checkTurn == 0) {
      // Its turn on the CLI comes after those of the places given before it.
      ticket->checkTurn = GiveTurn(decision.front);
      // The worker reads this number back through CheckTurn to join the queue for the CLI.
      request.variables[kCheckTurnVariable] = {std::to_string(ticket->checkTurn)};
    }
    // The report is taken under the lock but logged after it is released, so logging never holds
    // up decisions.
    report = policy_.TakeReport(now);
  }
  Log(report);
  // The post pushed out is answered when the loop asks it again.
  if (decision.wake) server.WakeHeldRequests();
  switch (decision.verdict) {
    case LoginVerdict::kGo:
      // Tests see the pause instead of waiting it.
      if (arriving && pause && decision.delay.count() > 0) pause(decision.delay);
      return Admission::kGo;
    case LoginVerdict::kHold:
      retryAt = decision.retryAt;
      return Admission::kHold;
    case LoginVerdict::kRefuse:
    case LoginVerdict::kEvict:
      break;
  }
  return Admission::kRefuse;
}

// The policy is updated under loginGateMutex_, then the turn and the wake follow without it, since
// EndTurn takes turnMutex_.
void AdminLoginGate::ReleaseLogin(Ticket& ticket) {
  kel::HTTPd& server = *ticket.server;
  bool ran = false;
  std::uint64_t turn = 0;
  std::vector<std::string> report;
  {
    kel::MutexLock lock(loginGateMutex_);
    const kel::SteadyClock::time_point now = Now();
    turn = ticket.checkTurn;
    ran = policy_.End(ticket.id, now);
    report = policy_.TakeReport(now);
  }
  Log(report);
  // A check that ended before its turn came (or never took it) holds up none after it.
  if (turn != 0) EndTurn(turn);
  // A place among the login checks came free: held posts may go.
  if (ran) server.WakeHeldRequests();
}

std::uint64_t AdminLoginGate::GiveTurn(bool front) {
  std::lock_guard<std::mutex> lock(turnMutex_);
  // The key is (behind, number), so every front turn sorts before every behind turn. For example,
  // behind turn 1 and front turn 2 are ordered (false,2) then (true,1), so 2 goes first.
  turnsOpen_.emplace(!front, ++turnsGiven_);
  // This records the line of each open turn, so EndTurn can rebuild the set key from the number
  // alone.
  turnFront_[turnsGiven_] = front;
  return turnsGiven_;
}

void AdminLoginGate::EndTurn(std::uint64_t number) {
  {
    std::lock_guard<std::mutex> lock(turnMutex_);
    const auto found = turnFront_.find(number);
    // An unknown or already ended number does nothing. ReleaseLogin and ~CheckTurn may both end
    // the same turn.
    if (found == turnFront_.end()) return;
    turnsOpen_.erase({!found->second, number});
    turnFront_.erase(found);
    // Clearing the CLI holder lets the next first open turn pass WaitBy.
    if (turnOnCLI_ == number) turnOnCLI_ = 0;
  }
  turnEnded_.notify_all();
}

AdminLoginGate::CheckTurn::CheckTurn(AdminLoginGate& gate, const std::string& number)
    : gate_(gate), number_(0) {
  std::uint64_t given = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, given);
  {
    std::lock_guard<std::mutex> lock(gate_.turnMutex_);
    // Only a full decimal parse that names an open turn is adopted. Any other text falls through
    // to a new turn.
    if (error == std::errc() && stop == end && gate_.turnFront_.count(given) != 0) number_ = given;
  }
  // This runs outside the block because GiveTurn locks turnMutex_ itself, and std::mutex is not
  // recursive. The new turn is a behind turn at the end.
  if (number_ == 0) number_ = gate_.GiveTurn(false);
}

// The turn ends whether it took the CLI or timed out waiting.
AdminLoginGate::CheckTurn::~CheckTurn() { gate_.EndTurn(number_); }

bool AdminLoginGate::CheckTurn::WaitBy(kel::SteadyClock::time_point deadline) {
  std::unique_lock<std::mutex> lock(gate_.turnMutex_);
  // A turn passes when nobody holds the CLI and it is the first open turn. At the deadline,
  // wait_until returns the predicate's value.
  if (!gate_.turnEnded_.wait_until(lock, deadline, [this] {
        return gate_.turnOnCLI_ == 0 &&
               (gate_.turnsOpen_.empty() || gate_.turnsOpen_.begin()->second == number_);
      }))
    return false;
  // This turn holds the CLI until EndTurn of this number clears turnOnCLI_.
  gate_.turnOnCLI_ = number_;
  return true;
}
