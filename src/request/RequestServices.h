// What the request front and its queue are handed by their creator: where
// finished requests are answered, how a queue run is put off to a later
// turn of the main loop, and where server answers are carried. None of them
// is owned; each must outlive the components it is given to.
#pragma once

class RequestObserver;
class ResponseSink;

// Runs the request queue again, delayMs milliseconds from now, from the main
// loop: never from inside the completion that asks for it.
class QueueScheduler {
 public:
  virtual ~QueueScheduler() = default;
  virtual void scheduleProcessQueue(unsigned int delayMs) = 0;
};

// Whether the device's radios are on, asked once when the request front
// starts. Throws PonvexException when there is no usable answer.
class RadioStateSource {
 public:
  virtual ~RadioStateSource() = default;
  virtual bool isRadiosEnabled() = 0;
};

struct RequestServices {
  RequestObserver* observer = nullptr;
  QueueScheduler* scheduler = nullptr;
  ResponseSink* responses = nullptr;
};
