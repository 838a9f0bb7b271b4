#include <Platform/Foundation.h>

#include "LogStamp.h"

namespace {
// Initial-exec, as the thread id in LogStamp.cpp: no allocation on first use.
__attribute__((tls_model("initial-exec"))) thread_local unsigned renderScopeDepth = 0;
} // namespace

// The thread's id is learnt here, once per thread, so that lines logged
// inside the scope ask nothing of the kernel.
RenderThreadScope::RenderThreadScope() noexcept {
    if (renderScopeDepth++ == 0) LogStamp::rememberThreadId();
}

RenderThreadScope::~RenderThreadScope() { --renderScopeDepth; }

bool isRenderThread() noexcept { return renderScopeDepth != 0; }
