// Told once for every finished request, success or error; it sends the
// reply and keeps no pointer to the request. Also asked, before a request
// that had to wait is started, whether its caller is still there to hear
// the answer.
#pragma once

#include <string>

class PositioningRequest;

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void requestHandled(PositioningRequest* request) = 0;
  // Whether the caller with this unique bus name is still connected. True
  // when that cannot be told: only a caller known to be gone is dropped.
  virtual bool callerConnected(const std::string& /*uniqueName*/) { return true; }
};
