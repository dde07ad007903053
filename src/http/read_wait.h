// src/http/read_wait.h
// The numbering of a connection's waits for its socket to become readable, so that one of
// them can be dropped: the completion of a dropped wait does nothing, whatever it carries.
#pragma once

#include <cstdint>

namespace http {

// On the connection's loop thread only. At most one wait is pending at a time.
class ReadWait {
 public:
  using Ticket = std::uint64_t;

  // The ticket of the wait to start next.
  Ticket upcoming() const { return started_ + 1; }

  // Notes a wait started; its completion hands the ticket to complete().
  Ticket start() {
    ++started_;
    return started_;
  }

  // Called first by the completion of `ticket`; whether it may act on what it carries. A
  // dropped wait may have completed before it was dropped: the bytes it saw stay in the
  // socket for the next wait.
  bool complete(Ticket ticket) {
    if (ticket > completed_) completed_ = ticket;
    return ticket != dropped_;
  }

  // Whether `ticket` is the last wait started and has neither completed nor been dropped.
  bool pending(Ticket ticket) const {
    return ticket == started_ && ticket > completed_ && ticket != dropped_;
  }

  // Drops the last wait started; the caller then cancels the socket's operations.
  void drop() { dropped_ = started_; }

 private:
  Ticket started_ = 0;
  Ticket completed_ = 0;
  Ticket dropped_ = 0;
};

}  // namespace http
