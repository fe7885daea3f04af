// Told once for every finished request, success or error; it sends the
// reply and keeps no pointer to the request.
#pragma once

class PositioningRequest;

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual void requestHandled(PositioningRequest* request) = 0;
};
