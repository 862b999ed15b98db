/*
 * Runs batches of work items on kernel threads and blocks the owner until a batch is done. The
 * state is the caller's Puddle, whose two pointers are filled in by zpudi and tell zpudt what is
 * left to release. That lets zpudt clean up after a setup that got only halfway, which the failure
 * path relies on.
 */
#include "runtime/puddle.h"

#include "platform/kernel.h"
#include "platform/messages.h"
#include "platform/supervisor.h"

namespace qrv {

namespace {

// Ending the step unwinds the owner's frames, which queued items may point into: the puddle's
// workers are stopped and joined first.
[[noreturn]] void puddleFailure(Puddle* puddle, const char* diagnostic) {
  zpudt(puddle);
  xebug(diagnostic);
  xexit(1012);
}

}  // namespace

std::int32_t zpudi(Puddle* puddle, std::int32_t threads, std::int32_t flags, PuddleRoutine routine) {
  const bool fatal = (flags & kPuddleFatal) != 0;
  puddle->extension = dynamic_cast<JzPuddleExtension*>(jzKernel().loadExtension(std::string_view("jzepdl")));
  if (puddle->extension == nullptr) {
    if (fatal) puddleFailure(puddle, "jzExtensionLoad failed in zpudi");
    return 1;
  }
  PuddleCreateRecord record;
  record.word[0] = static_cast<std::uint64_t>(static_cast<std::int64_t>(threads));
  record.word[1] = record.word[0];
  record.word[2] = 1;
  record.word[3] = reinterpret_cast<std::uint64_t>(routine);
  record.word[6] = 0x80000000u;
  puddle->puddle = puddle->extension->createPuddle(record);
  if (puddle->puddle == nullptr) {
    // The extension stays loaded when 2 is returned, so the caller still needs zpudt to release
    // it.
    if (fatal) puddleFailure(puddle, "tpdlCreate failed in zpudi");
    return 2;
  }
  return 0;
}

std::int32_t zpudenq(Puddle* puddle, void* item) {
  // A refused item ends the step whatever flags zpudi was given, so a caller that gets a return
  // value gets 0.
  if (puddle->puddle == nullptr || puddle->puddle->enqueue(item, 0, 0, 0) != kStatusOk)
    puddleFailure(puddle, "puddleEnque failed");
  return 0;
}

void zpudwt(Puddle* puddle) {
  if (puddle->puddle == nullptr) puddleFailure(puddle, "zpudlwt failed");
  WaitElement element;
  wtforev(&element);
  JzEventAttributes attributes;
  attributes.waitElement = &element;
  JzEvent* done = jzThreads().createEvent(&attributes, 0, 0);
  if (done == nullptr) puddleFailure(puddle, "zpudlwt failed");
  if (puddle->puddle->signalWhenIdle(done) != kStatusOk) {
    // puddleFailure does not return, so the event has to be destroyed before it.
    done->destroy();
    puddleFailure(puddle, "zpudlwt failed");
  }
  // The event was given the address of element, a local, so the wait must be over before the event
  // is destroyed and this frame goes away.
  WaitElement* list[1] = {&element};
  wtgwait(0, 1, 1, list);
  done->destroy();
  puddle->puddle->reset();
}

void zpudt(Puddle* puddle) {
  // The members are cleared so that a second call does nothing.
  if (puddle->puddle != nullptr) {
    puddle->puddle->stop(0, 0, 0);
    puddle->puddle->destroy();
    puddle->puddle = nullptr;
  }
  // Released last, because the puddle was created by this extension.
  if (puddle->extension != nullptr) {
    jzKernel().releaseExtension(puddle->extension);
    puddle->extension = nullptr;
  }
}

}  // namespace qrv
