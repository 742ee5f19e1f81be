// What the Web runner of the application holds: the administration server (tarnquill_httpd.h),
// or in client mode the relay of the Web port to the controller (cluster/web_relay.h).
#pragma once

class TarnquillHttpdBase {
 public:
  virtual ~TarnquillHttpdBase() = default;
  // Serves until stopped: true when it ended by a stop (or serving is disabled), false when
  // it could not listen.
  virtual bool Run(unsigned short port) = 0;
  // With wait, returns once the request workers have ended.
  virtual void Stop(bool wait) = 0;
  virtual bool IsStopped() const = 0;
};
