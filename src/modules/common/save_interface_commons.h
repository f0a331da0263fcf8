#pragma once
// What every file writer of a save shares: the naming of sub-directories and files, the per-file base class
// `SaveFileBase`, the header and row templates `SaveFileTemplate`, and the settings folder.
//
// A save lands in <base directory>/<name>_<ddd>/<file>: the sub-directory number ddd (at least three digits)
// continues from the highest one on disk (`nextDirectoryCounter`), and each writer numbers its files within
// the sub-directory (<node>_<nnnnn>.<extension>, at least five digits). Names from outside (the user's save
// name, node paths from the data server) are made safe on the way, so they always name an entry of the
// folder they are joined to.
//
// Files are never left half-written under their real name: `SaveFileStream` writes a file that it creates
// or truncates under a temporary name in the same folder and renames it into place only on a clean close;
// any failure removes the temporary file and raises `Exception` with the file-error code 0x8011, the path and
// the system's reason ("Could not write file '/data/r_000/r_00000.mat': No space left on device."). An append
// goes to the existing file directly; a failed append is cut back to its former length. A save of several
// files gathers them in a `SaveFileSet`: they go into place together when the last is written, or none does.

#include <boost/filesystem/path.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace oxmira {

class SaveFileSet;

// The node path as one file name: outer slashes removed, every "/" and "." replaced by "_"
// (/dev1234/demods/0/sample.r gives dev1234_demods_0_sample_r).
std::string devicePathToFsName(std::string path);
// The name made safe (XML references un-escaped, characters that could leave the folder removed, XML-critical
// characters escaped), then "_" and the counter in at least three digits: (daq, 7) gives daq_007.
std::string makeSubDirectoryName(std::string name, unsigned long counter);
// `base` made safe the same way, then "_", the counter in at least five digits, "." and the extension:
// (dev1234_demods_0_sample, 3, csv) gives dev1234_demods_0_sample_00003.csv.
std::string makeFileName(std::string base, unsigned long counter, const std::string& extension);

// The name a save given `name` is written under: the base name of its folder <name>_<ddd> and of the files named
// after the save. XML references are un-escaped, the characters that some file systems refuse in a name
// (: * ? " | < >) are taken out and XML-critical characters escaped. A name that no file system takes raises
// Exception (VX_ERROR_INVALID_ARGUMENT) that names it, rather than being saved under another name: one that
// holds a separator ("/" or "\") or a NUL, and one that is, or comes out as, empty, "." or "..".
std::string saveNameOnDisk(const std::string& name);
// The set check of a parameter that names saves into `folder` (their numbered sub-directories go there): refuses,
// as saveNameOnDisk does, a name no file system takes, and one that the folder's file system cannot hold with the
// number and extension of its files (<name>_00000.mat, the longest name a save writes under it), counted as the
// file system of the folder, or of the nearest folder above it that exists, counts (`fileNameLimitOf`): the bytes
// against its NAME_MAX, or on vfat, exFAT and NTFS 255 UTF-16 units, told as characters; where the count cannot
// be told (a FUSE server that names neither its kind nor a volume this process can read), only a name that
// neither count holds. Both raise Exception (VX_ERROR_INVALID_ARGUMENT) that names the name.
void refuseUnsavableName(const std::string& name, const boost::filesystem::path& folder);

// The next free sub-directory number for `name` in `folder`: one more than the largest trailing number of the
// folder's sub-directories whose name holds the safe form of `name` followed by "_" and a digit; 0 when the
// folder does not exist or nothing matches. The name is searched as plain text; entries without trailing
// digits, or whose number is too large to follow, are skipped. A folder that cannot be read raises
// `Exception` (0x8011) naming it.
uint64_t nextDirectoryCounter(const boost::filesystem::path& folder, const std::string& name);

class TemporaryFile;

// Creates the sub-directory <name>_<ddd> in `folder` (made with its parents when missing) with the first number
// from `counter` on that no entry of the folder has, and answers that number: the creation fails when the entry
// exists, so two savers (two processes) that look for the next number at the same time never take one folder.
// The folder comes into place holding a mark of its saver, a temporary file (see `TemporaryFile`) that `mark`
// takes and holds locked until the save has put its files into place or removed the folder, so that what a
// killed save left is told from a folder a live saver is filling and from one that a user made, also when the
// save was killed before it began its file (`removeLeftoversOfEndedSaves`): the folder is made under a hidden
// temporary name (".<name>.<process id>-<n>.tmp") with the mark in it, and renamed to its number only where no
// entry has that name. Where the file system cannot rename so (RENAME_NOREPLACE), the folder is created under
// its number and the mark made in it just after. Without `mark`, the mark goes once the folder is in place.
// Raises Exception (0x8011) naming the sub-directory when it cannot be created.
uint64_t claimSubDirectory(const boost::filesystem::path& folder, const std::string& name, uint64_t counter,
                           TemporaryFile* mark = nullptr);

// A new, empty file in the folder of `path` under a hidden name that no other file has
// (".<file name>.<process id>-<n>.tmp"), for a writer to fill and rename to `path` once it is complete. Its
// saver holds it locked for as long as the object lives (an exclusive flock of a descriptor of its own, taken
// before anyone else can have seen the file): that lock is how the next save of the name, in any process or
// process namespace of the machine, tells a file being written from one that an ended save left
// (`removeLeftoversOfEndedSaves`), and the kernel lets go of it however the saver ends. Savers on other
// machines that share the folder see the lock only where the file system takes its locks to the server (NFS
// with its lock service, SMB with byte-range locks); on a mount whose locks stay on each machine (NFS mounted
// with nolock or local_lock=flock or all, SMB with nobrl) a save on another machine cannot see it and takes a
// file written there for a leftover: such a folder is to be saved into from one machine at a time. Where no
// lock can be had the file is written without one; such a file is never taken for a leftover. Moving hands the
// file and its lock on; destruction lets go of the lock and leaves the file.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  // Creates the file. Raises Exception (0x8011) naming `path` when it cannot be created.
  explicit TemporaryFile(const std::string& path);
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  // The file's path; empty for none.
  const std::string& path() const noexcept { return path_; }
  bool empty() const noexcept { return path_.empty(); }
  // Whether the saver holds the file locked (false where the file system takes no locks).
  bool locked() const noexcept { return locked_; }
  // A new descriptor of the open file that holds the lock (open for reading and writing, closed on exec), for
  // the writer to write through: it shares the lock, and closing it lets go of nothing. The file is never to
  // be opened again by name while it is written, since where a lock binds each handle (a share of a Windows
  // server) a write through another handle is refused. -1, with errno set, for none or when the system has no
  // descriptor left.
  int duplicate() const noexcept;
  // The descriptor itself, which stays the object's (for a writer that takes a duplicate itself); -1 for none.
  int fd() const noexcept { return fd_; }
  // Removes the file, then lets go of the lock; the object holds none after. Never throws.
  void remove() noexcept;
  // Lets go of the lock and of the file, which stays (renamed into place, say). Never throws.
  void release() noexcept;
  // The file's folder was renamed to `folder`: the file is there now.
  void folderRenamed(const std::string& folder);

 private:
  std::string path_;
  int fd_ = -1;
  bool locked_ = false;
};

// Removes what ended saves (killed while they wrote, in any process namespace, or on another machine where
// the folder's locks reach it, see `TemporaryFile`) left in the sub-directories of `folder` whose names hold
// `name` and a number: their temporary files (the marks of `claimSubDirectory` among them), and the
// sub-directory when nothing else is in it; and the hidden folders in which saves of `name` were making their
// sub-directories, when nothing but what an ended save left is in them. Whether a
// temporary file's saver still writes it is told by its lock alone (a live saver holds it, see
// `TemporaryFile`), never by the process its name holds: a file that can be locked is a leftover; one whose
// lock is held stays; one that cannot be opened or locked (a file system without locks) stays, with a warning
// that says so. The file is tried opened for writing (for reading where it cannot be), since NFS grants an
// exclusive lock only to a descriptor open for writing. Answers the number of files removed; never throws
// (what cannot be removed stays, with a warning).
size_t removeLeftoversOfEndedSaves(const boost::filesystem::path& folder, const std::string& name) noexcept;

// The folder of settings such as save templates: <home>/Oxmira/Kestro/WebServer. The home folder is HOME,
// else the user's account entry; a failure to find it propagates.
boost::filesystem::path defaultSettingsPath();

namespace detail {

// Writes the `size` bytes at `data` to the descriptor at `offset`; answers 0, or the system's error (an errno
// value) when not all of them could be written. Every byte a saver writes to a file goes through here, so
// that the write budget below holds for each writer.
int writeSaveBytes(int fd, const void* data, size_t size, uint64_t offset);

// For tests: the savers' writes take `bytes` more bytes, then fail with ENOSPC, as on a file system that has
// filled; a negative count lifts the limit (the default). Process-wide.
void setSaveWriteBudget(int64_t bytes);
// The bytes the savers' writes may still take; negative without a limit.
int64_t saveWriteBudget();
// For tests of programs that use the library (the Python tests): a save request that begins while the
// environment variable OXMIRA_TEST_SAVE_ROOM holds a number sets the budget to it (a negative number lifts the
// limit), so that each such save has that much room, as on a disk with that much space left. Without the
// variable nothing changes.
void takeSaveRoomFromEnvironment();

// The file buffer of `SaveFileStream`: a descriptor written through writeSaveBytes at a position of its own
// (so that the stream can seek, as the MAT writer does), which keeps the system's error of the first write or
// close that failed. Once a write has failed, nothing more is written.
class SaveFileBuffer : public std::streambuf {
 public:
  SaveFileBuffer() = default;
  SaveFileBuffer(const SaveFileBuffer&) = delete;
  SaveFileBuffer& operator=(const SaveFileBuffer&) = delete;
  ~SaveFileBuffer() override;

  // Opens an existing file for writing at its end (append) or at its start; false with `error()` set when it
  // cannot be opened.
  bool open(const std::string& path, bool append);
  // The same with a descriptor open for writing, which the buffer takes over (and closes); a negative one is a
  // failure to open with the errno value at the call.
  bool open(int fd, bool append);
  bool isOpen() const noexcept { return fd_ >= 0; }
  // Writes what is buffered and closes; false when that or an earlier write failed.
  bool close() noexcept;
  // Closes without writing what is buffered.
  void abandon() noexcept;
  // The errno value of the first failure since the open; 0 when there was none.
  int error() const noexcept { return error_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* data, std::streamsize count) override;
  int sync() override;
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  // Writes the buffered bytes at `position_`.
  bool drain();
  bool writeAt(const char* data, size_t size);

  // The buffer: a write of a few KiB would hand the file system a write per few lines, and each write costs the
  // file system far more than its bytes.
  static constexpr size_t kBufferBytes = size_t{1} << 18;
  std::unique_ptr<char[]> buffer_;
  int fd_ = -1;
  int error_ = 0;
  // Where the first buffered byte goes in the file.
  uint64_t position_ = 0;
};

}  // namespace detail

// An output file stream whose file appears under its real name only when it was written completely.
//
// Write to it like any std::ostream, call `check()` after writing, and finish with `close()`; a stream
// destroyed while open is closed the same way (failures logged), unless an exception is unwinding, in which
// case the file is discarded.
class SaveFileStream : public std::ostream {
 public:
  SaveFileStream();
  SaveFileStream(SaveFileStream&&) = delete;
  SaveFileStream& operator=(SaveFileStream&&) = delete;
  ~SaveFileStream() override;

  // Opens `path` for writing (a file still open is closed first, as by `close()`). Appending to an existing
  // file writes to it directly, positioned at its end; otherwise a new temporary file in the same folder is
  // written. With a `set`, the closed file waits in the set instead of going into place, and a file of the set
  // opened again continues where it ended (append) or starts anew. Raises Exception (0x8011) naming `path`
  // when the file cannot be opened.
  void open(const std::string& path, bool append, SaveFileSet* set = nullptr);
  bool is_open() const noexcept { return buffer_.isOpen(); }
  // Raises Exception (0x8011) naming the path and the reason, after discarding the file, when a write has
  // failed.
  void check();
  // Flushes and closes; a file written under a temporary name is renamed to its path (or handed to the set of
  // the open). Any failure discards the file and raises Exception (0x8011) naming the path and the reason.
  // Nothing without an open file.
  void close();
  // Closes without keeping what was written: removes the temporary file, or cuts an appended file back to
  // its length before the append. Never throws.
  void discard() noexcept;

  // The real path of the open file (empty when none is open).
  const std::string& path() const noexcept { return path_; }

 private:
  [[noreturn]] void failWith(const std::string& what);
  void reset() noexcept;

  detail::SaveFileBuffer buffer_;
  std::string path_;
  // The temporary file written in place of `path_`; none for an append to an existing file.
  TemporaryFile temporary_;
  // Length of an appended file before the append; negative when it cannot be cut back (not a regular file).
  int64_t appendedFrom_ = -1;
  SaveFileSet* set_ = nullptr;
  int uncaughtAtOpen_ = 0;
};

// The files of one save that are written but not yet in place. A save that writes several files (one per node,
// one per chunk) opens them with its set and commits the set when the last one is written: only then do the
// files appear under their real names, all at once. A set that is discarded, or destroyed uncommitted, removes
// what was written: new files go, appended files are cut back to their length before the save, and the
// writers' counters return to where the save began (`onDiscard`). One thread uses a set.
class SaveFileSet {
 public:
  SaveFileSet() = default;
  SaveFileSet(const SaveFileSet&) = delete;
  SaveFileSet& operator=(const SaveFileSet&) = delete;
  ~SaveFileSet();

  // Puts every file into place. A file that cannot be renamed raises Exception (0x8011) naming it and its
  // reason, after the whole set was discarded (files already renamed included).
  void commit();
  // Removes what the set holds and runs the writers' restores, the newest first. Never throws.
  void discard() noexcept;
  // `restore` runs should the set be discarded.
  void onDiscard(std::function<void()> restore);
  // A file written in full as `temporary`, which commit renames to `path` (for writers that keep their own file
  // handles, such as the HDF5 saver's). The set holds the file, and its lock, from here on.
  void addTemporary(std::string path, TemporaryFile temporary);

 private:
  friend class SaveFileStream;
  struct Entry {
    std::string path;
    // none for a file appended to in place
    TemporaryFile temporary;
    int64_t appendedFrom = -1;
  };
  // The entry of a file of the set at `path`, taken out of the set; false when there is none.
  bool take(const std::string& path, Entry& entry);
  void add(Entry entry);
  // Removes the entry's temporary file, or cuts its appended file back.
  static void drop(Entry& entry) noexcept;

  std::vector<Entry> entries_;
  std::vector<std::function<void()>> restores_;
};

// The base of every per-file object of the writers: the sub-directory and file numbering of one node's files,
// the current output file and the bytes written. Data members are public: the writers and their savers use
// them directly.
class SaveFileBase {
 public:
  // Counters 0, nothing opened or created on disk.
  SaveFileBase(const std::string& nodePath, const std::string& baseDirectory, const std::string& name,
               const std::string& extension);
  SaveFileBase(SaveFileBase&&) = delete;
  SaveFileBase& operator=(SaveFileBase&&) = delete;
  // An open file is closed as by `SaveFileStream`'s destructor.
  virtual ~SaveFileBase();

  // makeSubDirectoryName(name, directoryCounter).
  std::string assembleSubDirectoryName() const;
  // makeFileName(devicePathToFsName(nodePath) + suffix, fileCounter, extension).
  std::string fileName(const std::string& suffix) const;
  // baseDirectory / subDirectoryName / fileName(suffix).
  std::string fullFileName(const std::string& suffix) const;

  // Creates baseDirectory / subDirectoryName with its parents, once. Raises Exception (0x8011) naming it.
  void createSubDirectory();
  // createSubDirectory, then, without an open file, opens fullFileName("") (appending when truncateOnOpen is
  // false) with `fileSet`. Raises Exception (0x8011) naming the file when it cannot be opened.
  void open();
  // Raises Exception (0x8011) naming the file when a write to `stream` has failed. Whenever the current file
  // is lost this way (here, in updateBytesWritten or close), currentFileBytes returns to 0.
  void checkStream();
  // With an open file: checkStream, then currentFileBytes = the write position.
  void updateBytesWritten();
  // With an open file: updateBytesWritten, then closes it into place; raises like SaveFileStream::close.
  void close();
  // close; then the next file number, the closed file's bytes added to closedFilesBytes, currentFileBytes,
  // fileRowCount and fileStateFlag reset. Counters stay when close raises.
  void incrementStream();
  // A different counter: close, then a new sub-directory (not yet created) numbered `counter`, with file
  // counter, row count, byte counts and both flags reset. The same counter: nothing.
  void setDirectoryCounter(unsigned long counter);
  void setFileCounter(unsigned long counter) noexcept { fileCounter = counter; }
  uint64_t getBytesSaved() const noexcept { return closedFilesBytes + currentFileBytes; }
  void resetByteCounter() noexcept {
    closedFilesBytes = 0;
    currentFileBytes = 0;
  }
  // Per-chunk state of a writer; nothing here.
  virtual void resetChunks() {}

  // The numbering and byte counts a save moves on, taken before it so that a failed save can set them back.
  struct SavePoint {
    uint64_t directoryCounter = 0;
    uint64_t fileCounter = 0;
    std::string baseDirectory;
    std::string subDirectoryName;
    uint64_t closedFilesBytes = 0;
    uint64_t currentFileBytes = 0;
    bool subDirectoryCreated = false;
    bool fileStateFlag = false;
    uint64_t fileRowCount = 0;
  };
  SavePoint savePoint() const;
  // Back to `point`; the file must be closed.
  void returnTo(const SavePoint& point);

  // counter of the sub-directory
  uint64_t directoryCounter = 0;
  // number of the current file within the sub-directory
  uint64_t fileCounter = 0;
  // folder that holds the sub-directories
  std::string baseDirectory;
  // base name of the sub-directory
  std::string name;
  // always makeSubDirectoryName(name, directoryCounter)
  std::string subDirectoryName;
  // bytes of the files already closed in this sub-directory
  uint64_t closedFilesBytes = 0;
  // bytes of the current file as last measured
  uint64_t currentFileBytes = 0;
  bool subDirectoryCreated = false;
  // per-file flag of the writers; cleared when a new file or sub-directory begins
  bool fileStateFlag = false;
  // file extension without the dot
  std::string extension;
  // true: a file is created anew (replacing one of the same name); false: it is appended to
  bool truncateOnOpen = true;
  // node path whose data the files hold
  std::string nodePath;
  SaveFileStream stream;
  // the set of the save being written, which the closed files join; none: each file goes into place as it
  // closes
  SaveFileSet* fileSet = nullptr;
  // per-file count of the writers (lines, rows); reset when a new file or sub-directory begins
  uint64_t fileRowCount = 0;
};

// Lets the files of `file` join `set` while it lives.
class JoinedFileSet {
 public:
  JoinedFileSet(SaveFileBase& file, SaveFileSet& set) : file_(file) { file_.fileSet = &set; }
  ~JoinedFileSet() { file_.fileSet = nullptr; }
  JoinedFileSet(const JoinedFileSet&) = delete;
  JoinedFileSet& operator=(const JoinedFileSet&) = delete;

 private:
  SaveFileBase& file_;
};

// The header and row texts from which a writer builds its files; the writer replaces the "${name}"
// placeholders itself.
class SaveFileTemplate {
 public:
  SaveFileTemplate() = default;
  // From built-in text.
  explicit SaveFileTemplate(const char* text);
  // From `file`, created with `defaultText` first when nothing is there (a file already there is never
  // replaced, so a user's edited template wins). Raises Exception (0x8011) "Could not create default save
  // template <path>: <why>" when it cannot be created; a file that cannot be read, or is no regular file,
  // leaves both texts empty.
  SaveFileTemplate(const char* defaultText, const boost::filesystem::path& file);

  // Splits the text at line feeds (a carriage return before one stays in its line): `row` becomes the last
  // line and a line feed, `header` the lines before it, each with a line feed. With one line `header` stays;
  // with none both stay.
  void init(std::istream& in);

  std::string header;
  std::string row;
};

}  // namespace oxmira
