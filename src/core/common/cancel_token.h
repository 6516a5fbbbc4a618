#pragma once

#include <memory>

// One operation's leave to go on. Copies share it: the operation keeps one and checks it after
// each wait, whoever takes over from it or ends its owner cancels another. It outlives what issued
// it, so a coroutine that resumes after its object has gone can still ask, without touching that
// object.
class CancelToken {
 public:
  CancelToken() : _cancelled(std::make_shared<bool>(false)) {}

  bool cancelled() const { return *_cancelled; }
  void cancel() const { *_cancelled = true; }

 private:
  std::shared_ptr<bool> _cancelled;
};
