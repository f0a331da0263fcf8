#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler.h"

#include <exception>
#include <utility>

#include "errors/exception.h"
#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"

namespace oxmira {
namespace {

// Runs `call`; what leaves it is of the Exception family.
template <class F>
decltype(auto) guarded(F&& call) {
  try {
    return std::forward<F>(call)();
  } catch (const Exception&) {
    throw;
  } catch (const std::exception& failure) {
    OXMIRA_THROW(VXAWGCompilerException(failure.what()));
  } catch (...) {
    OXMIRA_THROW(VXAWGCompilerException("unexpected error"));
  }
}

}  // namespace

AWGCompiler::AWGCompiler(const AWGCompilerConfig& config)
    : impl_(guarded([&] { return std::make_unique<AWGCompilerImpl>(config); })) {}

AWGCompiler::~AWGCompiler() = default;

void AWGCompiler::compileFile(const std::string& path) {
  guarded([&] { impl_->compileFile(path); });
}

void AWGCompiler::compileString(const std::string& text) {
  guarded([&] { impl_->compileString(text); });
}

void AWGCompiler::addWaveforms(const std::vector<std::string>& names) {
  guarded([&] { impl_->addWaveforms(names); });
}

void AWGCompiler::writeToStream(std::ostream& out, const std::string& fileName) {
  guarded([&] { impl_->writeToStream(out, fileName); });
}

std::string AWGCompiler::programImage(const std::string& fileName) {
  std::string image;
  guarded([&] { image = impl_->programImage(fileName); });
  return image;
}

void AWGCompiler::writeToFile(const std::string& fileName) {
  guarded([&] { impl_->writeToFile(fileName); });
}

void AWGCompiler::writeAssemblerToFile(const std::string& path) {
  guarded([&] { impl_->writeAssemblerToFile(path); });
}

void AWGCompiler::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  impl_->setCancelCallback(std::move(callback));
}

void AWGCompiler::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  impl_->setProgressCallback(std::move(callback));
}

std::string AWGCompiler::getCompileReport() const {
  return impl_->getCompileReport();
}

std::string AWGCompiler::getFailureReport(const std::exception& failure) const {
  return impl_->getFailureReport(failure);
}

boost::json::object AWGCompiler::getJsonWaveformMemoryInfo() const {
  return impl_->getJsonWaveformMemoryInfo();
}

std::string AWGCompiler::getAssemblerListing() const {
  return std::string(impl_->getAssemblerListing());
}

std::vector<uint32_t> AWGCompiler::getOpcode() const {
  return impl_->getOpcode();
}

}  // namespace oxmira
