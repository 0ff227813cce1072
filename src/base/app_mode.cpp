#include "base/app_mode.h"

namespace zx {
namespace {
// Points at one of the two constants; atomic so a test that switches modes
// between cases stays race-free.
std::atomic<const AppModeType*> g_mode{&AppModeAggregate};
}  // namespace

AppModeType GetAppMode() { return *g_mode.load(std::memory_order_acquire); }

void SetAppMode(AppModeType mode) {
  g_mode.store(mode == AppModeSimple ? &AppModeSimple : &AppModeAggregate, std::memory_order_release);
}

}  // namespace zx
