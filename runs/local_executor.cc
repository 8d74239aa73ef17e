/*
 * Keeps each running replication as a child process in a map under the caller's key. Starting one
 * adds an entry, and a single function that polls the process descriptors takes ended ones out;
 * waiting, cancelling and the final shutdown all go through it.
 */
#include "runs/local_executor.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

LocalExecutor::~LocalExecutor() { endAll(); }

// A failed start leaves the map as it was, with the reason in the outcome's detail. The key must
// not belong to a running replication, whose entry would be replaced. The limit on jobs is not
// checked here: the caller asks getRoom first.
bool LocalExecutor::start(uint64_t key, const Replication& rep,
                          ReplicationOutcome& outcome) {
  outcome = ReplicationOutcome{};
  auto child = std::make_unique<Process>();
  if (!child->start(
          {rep.argv, rep.workDir, rep.stdoutPath, rep.stderrPath},
          outcome.detail)) {
    return false;
  }
  child->setTimeout(rep.timeout);
  children[key] = std::move(child);
  return true;
}

std::vector<Executor::Ended> LocalExecutor::reapEnded(int timeoutMs,
                                                      int stopFd) {
  std::vector<Ended> ended;
  if (children.empty()) return ended;
  std::vector<pollfd> fds;
  for (const auto& [key, child] : children) {
    fds.push_back({child->getEndFd(), POLLIN, 0});
  }
  // Last in the list, so that the entries before it keep the map's order and index i below is the
  // i-th child.
  if (stopFd >= 0) fds.push_back({stopFd, POLLIN, 0});
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int n;
  for (;;) {
    // The nearest step of a timeout, or the caller's own limit.
    int wake = timeoutMs;
    // Worked out anew on each pass: with a limit of 2000 ms and a wake-up after 500, the next
    // sleep is at most 1500.
    if (timeoutMs > 0) {
      wake = static_cast<int>(
          std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count()));
    }
    for (const auto& [key, child] : children) {
      const int step = child->enforceTimeout();
      if (step >= 0 && (wake < 0 || step < wake)) wake = step;
    }
    n = ::poll(fds.data(), fds.size(), wake);
    // With a stop descriptor, an interrupted poll returns to the caller with nothing ended;
    // without one, it is repeated.
    if (n < 0 && errno == EINTR && stopFd < 0) continue;
    if (n != 0 || timeoutMs == 0) break;
    // Nothing ended: a timeout's step came, or the caller's limit.
    if (timeoutMs > 0 && std::chrono::steady_clock::now() >= deadline) break;
  }
  if (n <= 0) return ended;
  size_t i = 0;
  for (auto it = children.begin(); it != children.end(); ++i) {
    if (fds[i].revents != 0) {
      ended.push_back({it->first, it->second->reap()});
      // The index moves on after an erase too, because the descriptor list does not shrink with
      // the map.
      it = children.erase(it);
    } else {
      ++it;
    }
  }
  return ended;
}

std::vector<Executor::Ended> LocalExecutor::wait(int stopFd) {
  return reapEnded(-1, stopFd);
}

std::vector<Executor::Ended> LocalExecutor::cancelAll() {
  // Done before any signal is sent, so a replication that has already finished keeps its own
  // outcome.
  std::vector<Ended> ended = reapEnded(0, -1);
  endAll();
  return ended;
}

void LocalExecutor::endAll(int graceMs) {
  if (children.empty()) return;
  for (const auto& [key, child] : children) child->signalGroup(SIGTERM);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
  std::vector<pid_t> groups;
  // Collected before the loop, since reaping removes the entries that hold the process ids.
  for (const auto& [key, child] : children) groups.push_back(child->getPid());
  while (!children.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    reapEnded(static_cast<int>(left.count()), -1);
  }
  // What a replication started in its group goes too, even when the
  // replication itself ended at the SIGTERM.
  for (pid_t g : groups) ::kill(-g, SIGKILL);
  children.clear();
}
