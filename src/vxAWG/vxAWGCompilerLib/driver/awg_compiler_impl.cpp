#include "vxAWG/vxAWGCompilerLib/driver/awg_compiler_impl.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <utility>
#include <system_error>

#include "errors/exception.h"
#include "logging/log_record.h"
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

// The files below `folder`, recursively, without following links to folders or files outside it, leaving
// out those directly in `cacheFolder`.
void collectFolder(const fs::path& folder, const fs::path& cacheFolder, std::vector<std::string>& files) {
  std::error_code error;
  const fs::path root = fs::canonical(folder, error);
  if (error) throw fs::filesystem_error("walk", folder, error);
  std::size_t visited = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none), end; it != end; it.increment(error)) {
    if (error) throw fs::filesystem_error("walk", folder, error);
    if (++visited > kMaxWalkedEntries) {
      OXMIRA_THROW(VXAWGCompilerException("Waveform folder '" + folder.string() + "' holds more than " +
                                          std::to_string(kMaxWalkedEntries) + " entries."));
    }
    const fs::directory_entry& entry = *it;
    if (entry.is_symlink(error)) {
      // A link counts only when it leads to a regular file inside the walked folder.
      const fs::path target = fs::canonical(entry.path(), error);
      if (error || !fs::is_regular_file(target, error)) continue;
      const fs::path rest = target.lexically_relative(root);
      if (rest.empty() || *rest.begin() == "..") continue;
    } else if (!entry.is_regular_file(error)) {
      continue;
    }
    if (directlyIn(entry.path(), cacheFolder)) continue;
    files.push_back(entry.path().string());
  }
}

// The 16-bit words of a raw waveform file as a one-channel signal (a trailing odd byte is ignored).
Signal readRawWaveform(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(229), path)));
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  std::vector<double> values;
  std::vector<uint8_t> markers;
  uint8_t allMarkers = 0;
  if (!error && size > kMaxCsvFileSize) {
    OXMIRA_THROW(VXAWGCompilerException("Waveform file '" + path + "' is larger than " +
                                        std::to_string(kMaxCsvFileSize) + " bytes."));
  }
  if (!error && size >= 2) {
    std::string bytes(static_cast<std::size_t>(size / 2 * 2), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()) / 2 * 2);
    values.reserve(bytes.size() / 2);
    markers.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const uint16_t word = static_cast<uint16_t>(static_cast<uint8_t>(bytes[i]) |
                                                  (static_cast<uint16_t>(static_cast<uint8_t>(bytes[i + 1])) << 8));
      values.push_back(util::wave::awg2double(word));
      const uint8_t marker = util::wave::awg2marker(word);
      markers.push_back(marker);
      allMarkers = static_cast<uint8_t>(allMarkers | marker);
    }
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
    try {
      const fs::path path(name);
      const fs::file_status status = fs::symlink_status(path);
      if (!fs::exists(status)) {
        warnOnStandardError(errMsg.format(ErrorMessageT(229), name));
      } else if (fs::is_directory(status)) {
        collectFolder(path, cacheFolder, files);
      } else {
        files.push_back(name);
      }
    } catch (const fs::filesystem_error&) {
      warnOnStandardError(errMsg.format(ErrorMessageT(114), name));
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
        wavetableFront_->newWaveformFromFile(stem, readRawWaveform(file), file, Waveform::File::Type::raw);
      } else if (extension == ".bin16" || extension == ".wave16") {
        logging::detail::LogRecord(logging::Severity::warning)
            << "Attempting to load waveform file in WKFEB sample format. Not yet implemented!";
      }
    }
  });
}

void AWGCompilerImpl::compileFile(const std::string& path) {
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(113), path)));
  std::ifstream in(path, std::ios::binary);
  if (!fs::is_regular_file(status) || !in) {
    OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(114), path)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) OXMIRA_THROW(VXAWGCompilerException(errMsg.format(ErrorMessageT(114), path)));
  sourceFileName_ = path;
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
  sourceText_ = text;
  succeeded_ = false;
  messages_.clear();
  wavetable_.reset();
  waveformMemoryInfo_ = {};
  assemblerListing_.clear();
  runOnCompileThread([&] { compileOnThisThread(text); });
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
  const std::vector<Assembler>& commands = compiler_.getAssemblerCommands();
  wavetable_ = compiler_.getWavetableIR();
  renderListing(commands);
  const std::vector<CompilerMessage> gathered = compiler_.getCompileMessages();
  messages_.insert(messages_.end(), gathered.begin(), gathered.end());

  // The words' texts are printed only with the debug flag below; the listing above is rendered anyway.
  assembler_.setListingKept((config_.debugFlags & 0x20) != 0);
  assembler_.assembleAsmList(commands);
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

void AWGCompilerImpl::renderListing(const std::vector<Assembler>& commands) {
  std::string listing;
  // The column and a short instruction each; longer lines grow it as usual.
  listing.reserve(commands.size() * (kLabelColumn + 24));
  bool afterLabel = false;
  for (const Assembler& command : commands) {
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

}  // namespace oxmira
