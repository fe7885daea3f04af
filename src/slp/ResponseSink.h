// Where the gateway connector hands each outcome of a server exchange. The
// connector calls it from inside the gateway's callbacks and its reply
// timer, so the sink must not act on the response there: it carries it to
// the next turn of the main loop.
#pragma once

class PositioningResponse;

class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  virtual void positioningResponse(const PositioningResponse& response) = 0;
};
