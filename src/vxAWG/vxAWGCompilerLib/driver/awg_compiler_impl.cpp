#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "errors/exception.h"
#include "logging/log_record.h"
#include "utils/filesystem/file_errors.h"
#include "utils/filesystem/regular_file.h"
#include "vxAWG/vxAWGCompilerLib/common/error_messages.h"
#include "vxAWG/vxAWGCompilerLib/compile_thread.h"
#include "vxAWG/vxAWGCompilerLib/waveforms/csv_parser.h"
#include "vxAWG/vxAWGUtils/wave_samples.h"
#include "vxAWG/vxAWGUtils/wavetable.h"
#include "vxAWG/vxAWGUtils/wavetable_ir.h"

namespace oxmira {
namespace {

namespace fs = std::filesystem;

const std::string kDashes(47, '-');

// Most entries one waveform folder walk visits: a folder named by mistake (the root, a home folder) ends with
// an error in seconds instead of reading every file below it.
constexpr std::size_t kMaxWalkedEntries = std::size_t{1} << 16;

// The width labels are padded to in the listing.
constexpr std::size_t kLabelColumn = 8;

void warnOnStandardError(const std::string& text) {
  std::cerr << "Warning: " << text << "\n";
}

// Whether `path` lies directly in `folder` (compared as the same folder on disk, not as text).
bool directlyIn(const fs::path& path, const fs::path& folder) {
  if (folder.empty()) return false;
  std::error_code error;
  return fs::equivalent(path.parent_path(), folder, error) && !error;
}

// A waveform file or folder that cannot be read is left out with a warning; the others load.
void warnUnreadable(const fs::path& path, const std::error_code& error) {
  warnOnStandardError("waveform file or folder '" + path.string() +
                      "' cannot be read: " + fileErrorReason(error.value(), path.string()));
}

// Whether the entry counts as a waveform file: a regular file, or a link that leads to one inside `root`.
bool isWaveformFile(const fs::directory_entry& entry, const fs::path& root) {
  std::error_code error;
  if (!entry.is_symlink(error)) return entry.is_regular_file(error);
  const fs::path target = fs::canonical(entry.path(), error);
  if (error || !fs::is_regular_file(target, error)) return false;
  const fs::path rest = target.lexically_relative(root);
  return !rest.empty() && *rest.begin() != "..";
}

// The files below `folder`, depth first, without following links to folders or files outside it, leaving
// out those directly in `cacheFolder`. A sub-folder that cannot be read is left out with a warning, and the
// walk goes on with the rest.
void collectFolder(const fs::path& folder, const fs::path& cacheFolder, std::vector<std::string>& files) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) return warnUnreadable(folder, error);
  std::vector<fs::directory_iterator> open;
  const auto enter = [&](const fs::path& path) {
    fs::directory_iterator entries(path, error);
    if (error) return warnUnreadable(path, error);
    open.push_back(std::move(entries));
  };
  enter(root);
  std::size_t visited = 0;
  while (!open.empty()) {
    fs::directory_iterator& entries = open.back();
    if (entries == fs::directory_iterator()) {
      open.pop_back();
      continue;
    }
    if (++visited > kMaxWalkedEntries) {
      OXMIRA_THROW(VXAWGCompilerException("Waveform folder '" + folder.string() + "' holds more than " +
                                          std::to_string(kMaxWalkedEntries) + " entries."));
    }
    const fs::directory_entry entry = *entries;
    // A failed step ends this folder's listing only: what was listed stays, the walk goes on.
    entries.increment(error);
    if (error) {
      warnUnreadable(entry.path().parent_path(), error);
      open.pop_back();
    }
    std::error_code kindError;
    if (!entry.is_symlink(kindError) && entry.is_directory(kindError)) {
      enter(entry.path());
    } else if (isWaveformFile(entry, root) && !directlyIn(entry.path(), cacheFolder)) {
      files.push_back(entry.path().string());
    }
  }
}

// The 16-bit words of a raw waveform file as a one-channel signal (a trailing odd byte is ignored). A file
// with more words than the wave memory of `kind` takes is refused before anything of it is read.
Signal readRawWaveform(const std::string& path, AwgDeviceType kind) {
  const uint64_t maxValues = maxWaveFileValues(kind);
  RegularFile file(path, 2 * maxValues + 1);
  if (file.tooLarge()) {
    OXMIRA_THROW(VXAWGCompilerException("Waveform file '" + path +
                                        "' holds more values than the wave memory of the device takes"));
  }
  if (!file) {
    OXMIRA_THROW(VXAWGCompilerException("Waveform file '" + path + "' cannot be read: " + file.reason()));
  }
  const std::size_t count = static_cast<std::size_t>(file.size() / 2);
  SampleValues values(count);
  SampleMarkers markers(count);
  uint8_t allMarkers = 0;
  // Converted block by block: the file's bytes are never held whole beside their values.
  constexpr std::size_t kBlockWords = std::size_t{1} << 15;
  std::vector<char> block(2 * std::min(count, kBlockWords));
  for (std::size_t done = 0; done < count;) {
    const std::size_t words = std::min(count - done, kBlockWords);
    if (!file.readExactly(block.data(), 2 * words)) {
      OXMIRA_THROW(
          VXAWGCompilerException("Waveform file '" + path + "' cannot be read: it changed while read"));
    }
    for (std::size_t i = 0; i < words; ++i) {
      const uint16_t word =
          static_cast<uint16_t>(static_cast<uint8_t>(block[2 * i]) |
                                static_cast<uint16_t>(static_cast<uint8_t>(block[2 * i + 1])) << 8);
      values[done + i] = util::wave::awg2double(word);
      markers[done + i] = util::wave::awg2marker(word);
      allMarkers = static_cast<uint8_t>(allMarkers | markers[done + i]);
    }
    done += words;
  }
  return Signal(std::move(values), std::move(markers), MarkerBitsPerChannel({allMarkers}));
}

// Whether every block of the runs `blocks` lies in one of the runs `cover`.
bool coveredBy(const std::vector<std::pair<uint64_t, uint64_t>>& blocks,
               std::vector<std::pair<uint64_t, uint64_t>> cover) {
  std::sort(cover.begin(), cover.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& run : cover) {
    if (!merged.empty() && run.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, run.second);
    } else {
      merged.push_back(run);
    }
  }
  return std::all_of(blocks.begin(), blocks.end(), [&](const std::pair<uint64_t, uint64_t>& run) {
    auto it = std::upper_bound(merged.begin(), merged.end(), std::make_pair(run.first, UINT64_MAX));
    if (it == merged.begin()) return false;
    --it;
    return it->first <= run.first && run.second <= it->second;
  });
}

}  // namespace

AWGCompilerImpl::AWGCompilerImpl(const AWGCompilerConfig& config)
    : config_(config),
      deviceConstants_(getDeviceConstants(config.deviceType)),
      wavetableFront_(std::make_shared<WavetableFront>(deviceConstants_, config.memoryOffset,
                                                       static_cast<uint64_t>(std::max(config.fileCacheSize, 0)),
                                                       config.fileCacheFolder)),
      compiler_(config, deviceConstants_, wavetableFront_),
      assembler_(deviceConstants_) {
  // Nothing here reads the lowered list after the compilation.
  compiler_.setKeepLoweredList(false);
}

AWGCompilerImpl::~AWGCompilerImpl() = default;

void AWGCompilerImpl::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  cancelCallback_ = callback;
  compiler_.setCancelCallback(callback);
  wavetableFront_->setCancelCallback(std::move(callback));
}

void AWGCompilerImpl::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  progressCallback_ = callback;
  compiler_.setProgressCallback(std::move(callback));
}

bool AWGCompilerImpl::cancelled() const {
  const std::shared_ptr<CancelCallback> callback = cancelCallback_.lock();
  return callback && callback->cancel();
}

void AWGCompilerImpl::addWaveforms(const std::vector<std::string>& names) {
  waveformFiles_.insert(waveformFiles_.end(), names.begin(), names.end());
  const fs::path cacheFolder(config_.fileCacheFolder);
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const fs::path path(name);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (error && error != std::errc::no_such_file_or_directory) {
      warnUnreadable(path, error);
    } else if (!fs::exists(status)) {
      warnOnStandardError(errMsg.format(ErrorMessageT(229), name));
    } else if (fs::is_directory(status)) {
      collectFolder(path, cacheFolder, files);
    } else {
      files.push_back(name);
    }
  }
  runOnCompileThread([&] {
    for (const std::string& file : files) {
      if (cancelled()) OXMIRA_THROW(VXInterruptException("Waveform loading cancelled"));
      const fs::path path(file);
      const std::string stem = path.stem().string();
      const std::string extension = path.extension().string();
      if (extension == ".csv" || extension == ".txt") {
        wavetableFront_->newWaveformFromFile(stem, file, Waveform::File::Type::csv);
      } else if (extension == ".bin" || extension == ".wave") {
        wavetableFront_->newWaveformFromFile(stem, readRawWaveform(file, config_.deviceType), file,
                                             Waveform::File::Type::raw);
      } else if (extension == ".bin16" || extension == ".wave16") {
        logging::detail::LogRecord(logging::Severity::warning)
            << "Attempting to load waveform file in WKFEB sample format. Not yet implemented!";
      }
    }
  });
}

void AWGCompilerImpl::compileFile(const std::string& path) {
  // Opened without waiting and sized before it is read: a pipe or a file far beyond the text a compilation
  // takes is refused unread.
  RegularFile file(path, config_.maxProgramTextBytes);
  if (file.missing()) OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(113), path)));
  if (!file && !file.tooLarge()) {
    OXMIRA_THROW(VXAWGCompilerException("Input file '" + path + "' cannot be read: " + file.reason()));
  }
  sourceFileName_ = path;
  if (file.tooLarge()) {
    clearResults(std::string());
    failWithMessage(fmt::format(limitMessages::kTextTooLarge, file.size(), config_.maxProgramTextBytes),
                    "Program text too large");
  }
  std::string text;
  if (!file.readAll(text)) {
    OXMIRA_THROW(VXAWGCompilerException("Input file '" + path + "' cannot be read: it changed while read"));
  }
  compileString(text);
}

void AWGCompilerImpl::compileString(const std::string& text) {
  if (config_.fifoPlay && !deviceConstants_.fifoPlay) {
    OXMIRA_THROW(VXAWGCompilerException(
        errMsg.format(ErrorMessageT(220), AWGCompilerConfig::getAwgDeviceTypeString(config_.deviceType))));
  }
  if (!config_.fifoPlay && deviceConstants_.fifoPlay) {
    OXMIRA_THROW(VXAWGCompilerException(
        errMsg.format(ErrorMessageT(221), AWGCompilerConfig::getAwgDeviceTypeString(config_.deviceType))));
  }
  clearResults(text);
  runOnCompileThread([&] { compileOnThisThread(text); });
}

void AWGCompilerImpl::clearResults(const std::string& text) {
  sourceText_.assign(text.data(), text.size());
  succeeded_ = false;
  messages_.clear();
  wavetable_.reset();
  waveformMemoryInfo_ = {};
  assemblerListing_.clear();
}

void AWGCompilerImpl::failWithMessage(const std::string& message, const char* what) {
  messages_.push_back({CompilerMessage::error, 0, message});
  OXMIRA_THROW(VXAWGCompilerException(what));
}

void AWGCompilerImpl::compileOnThisThread(const std::string& text) {
  try {
    compiler_.compile(text);
  } catch (const CompilerException& failure) {
    const std::vector<CompilerMessage> gathered = compiler_.getCompileMessages();
    messages_.insert(messages_.end(), gathered.begin(), gathered.end());
    OXMIRA_THROW(VXAWGCompilerException(failure.what()));
  }
  // A cancellation is never a success: nothing is assembled.
  if (cancelled()) OXMIRA_THROW(VXInterruptException("Compilation cancelled"));
  // The final list is assembled and rendered where it lies; its commands are not copied out.
  const AsmList& program = compiler_.getAsmList();
  wavetable_ = compiler_.getWavetableIR();
  renderListing(program);
  const std::vector<CompilerMessage> gathered = compiler_.getCompileMessages();
  messages_.insert(messages_.end(), gathered.begin(), gathered.end());

  // The words' texts are printed only with the debug flag below; the listing above is rendered anyway.
  assembler_.setListingKept((config_.debugFlags & 0x20) != 0);
  assembler_.assembleAsmList(program);
  const std::vector<uint32_t>& words = assembler_.getOpcode();
  if ((config_.debugFlags & 0x20) != 0) {
    std::cout << "Generated machine code:\n" << kDashes << "\n";
    assembler_.printOpcode(0);
    std::cout.flush();
  }
  if (words.size() > deviceConstants_.maxInstructions) {
    failWithMessage(errMsg.format(ErrorMessageT(12), words.size(), deviceConstants_.maxInstructions),
                    "Compiler error while generating assembly");
  }
  uint64_t loaded = 0;
  if (wavetable_) {
    for (const auto& waveform : *wavetable_) {
      if (waveform->load && waveform->signal.length != 0) ++loaded;
    }
  }
  if (loaded > deviceConstants_.maxWaveforms) {
    failWithMessage(errMsg.format(ErrorMessageT(244), loaded, deviceConstants_.maxWaveforms),
                    "Compiler error while generating assembly");
  }
  const uint64_t used = updateWaveformMemoryInfo();
  if (config_.deviceType == AwgDeviceType::wkfeb) {
    const bool me = std::find(config_.deviceOptions.begin(), config_.deviceOptions.end(), "ME") !=
                    config_.deviceOptions.end();
    const uint64_t limit = config_.pipeliner ? (me ? 0x180000 : 0x40000) : (me ? 0x7D000000 : 0x10000000);
    if (used > limit) {
      failWithMessage(errMsg.format(ErrorMessageT(243), used, limit), "Compiler error while checking waveform memory");
    }
  }
  succeeded_ = true;
  if (const std::shared_ptr<ProgressCallback> progress = progressCallback_.lock()) progress->setProgress(1.0);
}

void AWGCompilerImpl::renderListing(const AsmList& program) {
  KeptString listing;
  // The column and a short instruction each; longer lines grow it as usual.
  listing.reserve(program.entries.size() * (kLabelColumn + 24));
  bool afterLabel = false;
  for (const AsmList::Asm& entry : program.entries) {
    const Assembler& command = entry.instruction;
    if (command.command == Assembler::none) continue;
    if (command.command == Assembler::label) {
      const std::size_t start = listing.size();
      command.appendTo(listing, true);
      if (listing.size() - start < kLabelColumn) listing.append(kLabelColumn - (listing.size() - start), ' ');
      afterLabel = true;
      continue;
    }
    if (!afterLabel) listing.append(kLabelColumn, ' ');
    command.appendTo(listing, true);
    listing += '\n';
    afterLabel = false;
  }
  assemblerListing_ = std::move(listing);
}

uint64_t AWGCompilerImpl::updateWaveformMemoryInfo() {
  waveformMemoryInfo_ = {};
  if (!wavetable_) return 0;
  const uint64_t blockSize = deviceConstants_.blockSize;
  const uint64_t cap = blockSize * (config_.waveformCache && config_.fifoPlay ? deviceConstants_.blocksPerWaveformFifo
                                                                              : deviceConstants_.blocksPerWaveform);
  uint64_t used = 0;
  uint64_t sum = 0;
  // Runs of blocks, first and last inclusive.
  std::vector<std::pair<uint64_t, uint64_t>> fpgaBlocks;
  std::vector<std::pair<uint64_t, uint64_t>> otherBlocks;
  wavetable_->forEachUsedWaveform(
      [&](const std::shared_ptr<WaveformIR>& waveform) {
        if (waveform->allocationSize == 0) return;
        if (waveform->load && waveform->signal.length != 0) {
          const DeviceConstants& constants =
              waveform->deviceConstants != nullptr ? *waveform->deviceConstants : deviceConstants_;
          uint64_t length = waveform->signal.length;
          if (constants.playAlignment != 0) {
            length = (length + constants.playAlignment - 1) / constants.playAlignment * constants.playAlignment;
          }
          length = std::max<uint64_t>(length, constants.minPlayLength);
          const uint64_t bytes = (length * waveform->signal.channels * constants.bitsPerSample + 7) / 8;
          const uint64_t end =
              static_cast<uint32_t>(waveform->globalAddress + bytes - config_.memoryOffset);
          used = std::max(used, end);
        }
        const uint64_t size = std::min<uint64_t>(waveform->allocationSize, cap);
        sum += size;
        if (blockSize != 0 && size != 0) {
          (waveform->fifoFlag ? fpgaBlocks : otherBlocks)
              .push_back({waveform->globalAddress / blockSize, (waveform->globalAddress + size - 1) / blockSize});
        }
      },
      WaveOrder::ByAddress);
  const bool exceeds = !coveredBy(otherBlocks, std::move(fpgaBlocks));
  waveformMemoryInfo_["exceedsFpgaMemory"] = exceeds;
  waveformMemoryInfo_["fpgaMemoryUsed"] =
      deviceConstants_.memorySize == 0 ? 0.0 : static_cast<double>(sum) / deviceConstants_.memorySize;
  return used;
}

std::string AWGCompilerImpl::getCompileReport() const {
  std::string report;
  for (const CompilerMessage& message : messages_) report += message.str(false) + "\n";
  return report + assembler_.getReport();
}

std::string AWGCompilerImpl::getFailureReport(const std::exception& failure) const {
  std::string report = getCompileReport();
  const std::string cause = failure.what();
  // A step that recorded its error message threw only to say that it failed ("Compiler error while generating
  // assembly"): its message tells the error, once.
  const bool told = std::any_of(messages_.begin(), messages_.end(),
                                [](const CompilerMessage& message) { return message.type == CompilerMessage::error; });
  if (cause.empty() || told || report.find(cause) != std::string::npos) return report;
  if (!report.empty() && report.back() != '\n') report += '\n';
  return report + cause;
}

}  // namespace oxmira
