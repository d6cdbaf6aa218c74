#pragma once

#include <memory>

namespace vuvo {

class LogSink;
class LoginItem;
class Notifier;
class ReduceMotion;
class WakeMonitor;

// This system's back ends of the platform services, so that callers never name one. Each
// system's folder (linux/ here) defines these.
namespace Platform {

// Starts the running program at login.
std::unique_ptr<LoginItem> makeLoginItem();
// The machine's wake-ups as this system announces them.
std::unique_ptr<WakeMonitor> makeWakeMonitor();
// The desktop's reduced-motion setting, read when built and followed afterwards.
std::unique_ptr<ReduceMotion> makeReduceMotion();
// Desktop notifications; what cannot be shown is logged to `log`, which must outlive it.
std::unique_ptr<Notifier> makeNotifier(LogSink& log);

} // namespace Platform

} // namespace vuvo
