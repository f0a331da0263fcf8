#include "utils/kj/kj_io_context_thread.h"

#include <fmt/format.h>

#include <list>

#include "errors/exception_utils.h"
#include "logging/log_record.h"
#include "utils/kj/task_sets.h"

namespace oxmira::kj_asio {

namespace {

thread_local ThreadLocalExecutionContext* threadContext = nullptr;

// Handlers stay in the spawning thread's list until that thread ends; a list
// never moves its elements, so earlier handlers stay valid.
thread_local std::list<TerminatingErrorHandler> handlers;

}  // namespace

TerminatingErrorHandler& detail::newTerminatingExceptionHandler(const std::string& name) {
  return handlers.emplace_back(name);
}

Exception translate(const kj::Exception& exception) {
  return Exception(kj::make_error_code(exception.getType()), std::string(exception.getDescription().cStr()));
}

// ---- ThreadLocalExecutionContext ----------------------------------------------------------

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::getThreadLocal() {
  if (threadContext != nullptr) {
    return threadContext->addRef();
  }
  auto context = kj::refcounted<ThreadLocalExecutionContext>();
  threadContext = context.get();
  return context;
}

ThreadLocalExecutionContext::ThreadLocalExecutionContext() : m_context(kj::setupAsyncIo()) {}

ThreadLocalExecutionContext::~ThreadLocalExecutionContext() noexcept {
  try {
    m_context->waitScope.cancelAllDetached();
  } catch (...) {
    oxmira::detail::logExceptionNoexcept(logging::Severity::debug, std::current_exception(),
                                         "ThreadLocalExecutionContext dtor", false);
  }
  threadContext = nullptr;
}

kj::Network& ThreadLocalExecutionContext::network() {
  return m_context->provider->getNetwork();
}
kj::Timer& ThreadLocalExecutionContext::timer() {
  return m_context->provider->getTimer();
}
kj::UnixEventPort& ThreadLocalExecutionContext::unixEventPort() {
  return m_context->unixEventPort;
}
kj::Own<kj::AsyncIoStream> ThreadLocalExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  return m_context->lowLevelProvider->wrapSocketFd(kj::mv(fd), kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
}

// ---- ContextInterface / ExecutionContext --------------------------------------------------

KjIoContextThread::ContextInterface::ContextInterface(kj::Own<const kj::Executor> executor,
                                                      IoProvider* ioProvider)
    : executor(kj::mv(executor)), ioProvider(ioProvider) {}

KjIoContextThread::ContextInterface::ContextInterface(const ContextInterface& other)
    : executor((*other.executor)->addRef()), ioProvider(other.ioProvider) {}

KjIoContextThread::ExecutionContext::ExecutionContext(kj::Own<ThreadLocalExecutionContext> context)
    : m_context(kj::mv(context)), m_loop(kj::Maybe<kj::Promise<void>>(nullptr)) {}

void KjIoContextThread::ExecutionContext::setLoopPromise(kj::Promise<void>&& loop) {
  *m_loop = kj::mv(loop);
}

kj::Maybe<kj::Exception> KjIoContextThread::ExecutionContext::runOnce() {
  KJ_IF_MAYBE (loop, *m_loop) {
    auto outcome = loop->then([]() -> kj::Maybe<kj::Exception> { return nullptr; },
                              [](kj::Exception&& e) -> kj::Maybe<kj::Exception> { return kj::mv(e); });
    return outcome.wait((*m_context)->waitScope());
  }
  return nullptr;
}

kj::Network& KjIoContextThread::ExecutionContext::network() {
  return (*m_context)->network();
}
kj::Timer& KjIoContextThread::ExecutionContext::timer() {
  return (*m_context)->timer();
}
kj::UnixEventPort& KjIoContextThread::ExecutionContext::unixEventPort() {
  return (*m_context)->unixEventPort();
}
kj::Own<kj::AsyncIoStream> KjIoContextThread::ExecutionContext::wrapSocketFd(kj::AutoCloseFd fd) {
  return (*m_context)->wrapSocketFd(kj::mv(fd));
}

// ---- KjIoContextThread ---------------------------------------------------------------------

KjIoContextThread::KjIoContextThread(bool throwOnLaunchFailure, std::string name, ExceptionHandler& handler)
    : Runnable(std::move(name), handler, std::chrono::milliseconds(10000)),
      m_throwOnLaunchFailure(throwOnLaunchFailure) {}

void KjIoContextThread::waitStartup() {
  (void)m_standaloneContext.get();
}

kj::Promise<void> KjIoContextThread::onStartup() {
  return m_kjContext.get().then([](ContextInterface&&) {});
}

void KjIoContextThread::requestStop() {
  Runnable::requestStop();
  m_stopSignal.fulfill();
  m_standaloneContext.reject(Exception(name() + " is requested to stop."));
}

void KjIoContextThread::stop() {
  requestStop();
  Runnable::stop();
}

std::exception_ptr KjIoContextThread::failure() const {
  std::lock_guard lock(m_failureLock);
  return m_failure;
}

bool KjIoContextThread::hasFailed() const {
  return failure() != nullptr;
}

void KjIoContextThread::markFailed(std::exception_ptr failure) {
  {
    std::lock_guard lock(m_failureLock);
    if (m_failure) {
      return;
    }
    m_failure = failure;
  }
  m_kjContext.reject(kj::Exception(
      kj::Exception::Type::FAILED, __FILE__, __LINE__,
      kj::str("Event loop thread ", name().c_str(), " failed: ", extractMessage(failure).c_str())));
  m_standaloneContext.reject(toException(failure));
  m_stopSignal.fulfill();
}

KjIoContextThread::ContextInterface KjIoContextThread::contextForNonKjThread() {
  if (auto failed = failure()) {
    std::rethrow_exception(failed);
  }
  return m_standaloneContext.get();
}

kj::Promise<KjIoContextThread::ContextInterface> KjIoContextThread::contextForKjThread() {
  return m_kjContext.get();
}

IoProvider& KjIoContextThread::ioProvider() {
  return *contextForNonKjThread().ioProvider;
}
kj::Network& KjIoContextThread::network() {
  return ioProvider().network();
}
kj::Timer& KjIoContextThread::timer() {
  return ioProvider().timer();
}
kj::UnixEventPort& KjIoContextThread::unixEventPort() {
  return ioProvider().unixEventPort();
}
kj::Own<kj::AsyncIoStream> KjIoContextThread::wrapSocketFd(kj::AutoCloseFd fd) {
  return ioProvider().wrapSocketFd(kj::mv(fd));
}

kj::Promise<AnyMovable> KjIoContextThread::doLaunchIo(IoProvider&) {
  return AnyMovable();
}

KjIoContextThread::ContextInterface KjIoContextThread::publishedContext(IoProvider& provider) {
  return ContextInterface(kj::getCurrentThreadExecutor().addRef(), &provider);
}

kj::Promise<AnyMovable> KjIoContextThread::launchIo(IoProvider& provider) {
  return doLaunchIo(provider)
      .then(
          [this, &provider](AnyMovable&& launched) -> kj::Promise<AnyMovable> {
            m_kjContext.set(publishedContext(provider));
            m_standaloneContext.set(publishedContext(provider));
            return kj::mv(launched);
          },
          [this](kj::Exception&& e) -> kj::Promise<AnyMovable> {
            m_kjContext.reject(kj::cp(e));
            m_standaloneContext.reject(translate(e));
            return kj::mv(e);
          })
      .eagerlyEvaluate(nullptr);
}

kj::Own<KjIoContextThread::ExecutionContext> KjIoContextThread::makeExecutionContext() {
  auto context = kj::heap<ExecutionContext>(ThreadLocalExecutionContext::getThreadLocal());
  auto launched = launchIo(*context);
  if (!m_throwOnLaunchFailure) {
    launched = launched.catch_([](kj::Exception&& e) {
      logging::detail::LogRecord(logging::Severity::debug)
          << "KjIoContextThread failed to launch the I/O service with the following exception, which will "
             "not be propagated further: "
          << e.getDescription().cStr();
      return AnyMovable();
    });
  }
  auto stopped = m_stopSignal.wait();
  context->setLoopPromise(launched.then(
      [stopped = kj::mv(stopped)](AnyMovable&& keep) mutable { return stopped.attach(kj::mv(keep)); }));
  return context;
}

kj::Maybe<kj::Exception> KjIoContextThread::runOnce() {
  auto context = makeExecutionContext();
  return context->runOnce();
}

void KjIoContextThread::run() {
  KJ_IF_MAYBE (failure, runOnce()) {
    throwWithLocation(translate(*failure));
  }
}

// ---- spawning ------------------------------------------------------------------------------

SharedRunnable<KjIoContextThread> spawnKjThread(std::shared_ptr<KjIoContextThread> created) {
  auto thread = std::make_shared<UniqueRunnable<KjIoContextThread>>(std::move(created));
  (*thread)->start();
  (*thread)->waitStartup();
  return thread;
}

SharedRunnable<KjIoContextThread> spawnKjThread(const std::string& name, ExceptionHandler& handler) {
  return spawnKjThread(std::make_shared<KjIoContextThread>(true, name, handler));
}

SharedRunnable<KjIoContextThread> spawnKjThread(const std::string& name, kj::SourceLocation location) {
  auto& handler = detail::newTerminatingExceptionHandler(fmt::format(
      "{} (spawned from {}:{}:{})", name, location.fileName, location.lineNumber, location.columnNumber));
  auto thread = std::make_shared<KjIoContextThread>(true, name, handler);
  handler.setFailureHook([weak = std::weak_ptr<KjIoContextThread>(thread)](std::exception_ptr failure) {
    if (auto failed = weak.lock()) {
      failed->markFailed(failure);
    }
  });
  return spawnKjThread(std::move(thread));
}

}  // namespace oxmira::kj_asio
