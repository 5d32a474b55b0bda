// BoardServer: one emulated board served over UDP with TBQ version 2, from its own thread.
#ifndef VELK_EMU_BOARD_SERVER_H
#define VELK_EMU_BOARD_SERVER_H

#include <stdint.h>

#include <boost/shared_ptr.hpp>
#include <memory>
#include <string>

#include "velk_emu/board_model.h"
#include "velk_emu/faults.h"

namespace velk_emu {

// Counters of a server.
struct ServerStats {
  uint64_t framesReceived;
  uint64_t framesMalformed;  // not a well-formed TBQ v2 request: no reply
  uint64_t requestsDropped;
  uint64_t repliesDropped;
  uint64_t repliesDelayed;
  uint64_t repliesSent;
  uint64_t repeatsAnswered;  // a request seen before from the same source: answered again from
                             // the remembered reply, not executed twice
};

// Serves one board on a UDP socket from its own thread, until stop() or destruction.
class BoardServer {
 public:
  // Binds `ip`:`port` (port 0: any free port) and starts serving with `faults` (the bus error
  // among them goes to the model). Throws std::runtime_error naming the address when it cannot
  // bind.
  BoardServer(boost::shared_ptr<BoardModel> model, const std::string& ip, uint16_t port = 0,
              const Faults& faults = Faults());
  ~BoardServer();
  BoardServer(const BoardServer&) = delete;
  BoardServer& operator=(const BoardServer&) = delete;

  const std::string& ip() const;
  uint16_t port() const;
  BoardModel& model();
  boost::shared_ptr<BoardModel> modelHandle();

  // Changes the faults while serving, the model's bus error included; also re-arms
  // stopAfterRequests from now on and seeds the random choices again from faults.seed.
  void setFaults(const Faults& faults);
  // Answers again after stopAfterRequests has silenced the board; stopAfterRequests stays off
  // until the next setFaults().
  void resume();
  ServerStats stats() const;

  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velk_emu

#endif  // VELK_EMU_BOARD_SERVER_H
