#pragma once
// CoreModule: the abstract base of every measurement module.
//
// A module is a long-running task on a thread of its own (a `Runnable`): the thread calls the module's
// `run()` over and over, one step of its work each time. API threads reach the module only through the
// public operations below; each takes the module's recursive API lock and forwards to a protected "do"
// operation, so at most one public operation of a module runs at a time (a do operation may call another
// public operation of the same module on the same thread). `BasicCoreModule` (basic_core_module.h)
// implements the do operations.
//
// `finished()` and `progress()` are the exception: they ask the module's own state, which its thread keeps in
// atomics, and take no lock, so that they answer at once also while another caller's call waits for the
// module thread (an execute, a read) or for anything else.
//
// An exception of the system's family that ends the module thread reaches the module's exception carrier as a
// `VXDeviceException` with the same message and the original as nested exception. A lost connection to the
// data server is no such error: it makes the module lost (module_life.h), and the module's own calls raise it,
// in its own class, as the session's calls raise it, until the session's connect() (`reconnect()`).
//
// Every public operation first asks the module's life what it does (`admit`, the table of module_life.h): it
// runs, raises the loss of a lost module, answers from the module's state, or is refused once the module's owner
// ended it (`end`).

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/common/vx_event.h"
#include "device/types/fwd.h"
#include "modules/common/module_handover.h"
#include "modules/common/module_life.h"
#include "nodes/common/core_node_tree.h"
#include "nodes/common/fwd.h"
#include "threading/runnable.h"

namespace oxmira {

class PointerRepository;

// Which modules a connect() of the session connects again (`CoreModule::reconnect`).
enum class ReconnectScope : uint8_t {
  // A module that needs it (`needsReconnect`).
  lost,
  // Those and every finished module: the session met a loss, and a connection that no call has used since may
  // be dead without a sign (a link that swallows what is sent); a finished module loses no measurement by it.
  lostAndFinished,
};

// The value of an integer, number or text parameter.
using ParameterValue = std::variant<int64_t, double, std::string>;

class CoreModule : public Runnable {
 public:
  // The name names the thread and the module in log and error texts; the join time-out bounds `stop()`.
  CoreModule(std::string name, ExceptionCarrier& carrier, std::chrono::milliseconds joinTimeout);
  ~CoreModule() override;

  void execute();
  void trigger();
  void finish();
  bool finished() const;
  double progress() const;
  bool timestamp(uint64_t& timestamp);
  void subscribe(const std::string& path);
  void unsubscribe(const std::string& path);
  std::vector<std::string> listNodes(const std::string& path, uint32_t flags);
  std::string listNodesJson(const std::string& path, uint32_t flags);
  void set(const std::string& path, const std::string& value);
  void set(const std::string& path, int64_t value);
  void set(const std::string& path, double value);
  void set(const std::string& path, const std::complex<double>& value);
  void set(const std::string& path, const CoreVectorData& value);
  CoreNodeTree getNodes(const std::string& path);
  int64_t getInt(const std::string& path);
  double getDouble(const std::string& path);
  std::complex<double> getComplex(const std::string& path);
  std::string getString(const std::string& path);
  CoreVectorData getVector(const std::string& path);
  void save(const std::string& fileName);
  void saveNodes(const CoreNodeTree& tree, const std::string& fileName, const FileFormatProperties& properties,
                 const DeviceType& deviceType);
  void readNodes(CoreNodeTree& tree);
  void readAndCache(const std::string& path);
  void selectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count);
  CoreNodeTree::const_iterator& currentNode();
  PointerRepository& moduleEventRepository();
  // After the data server's session connected again: a module of `scope` connects its own session again and
  // starts anew (see BasicCoreModule); nothing for any other.
  void reconnect(ReconnectScope scope = ReconnectScope::lost);
  // Whether `reconnect()` would connect the module again: it is lost, or its thread has ended on a connection that
  // is known to be ended since (the server closed or reset it); a running thread finds that itself.
  bool needsReconnect() { return doNeedsReconnect(); }
  // The connection of the data server's session that made the module was lost (`loss`): the module takes it as
  // its own, as if its own connection had met it (see BasicCoreModule), until `reconnect()`. Takes no lock of the
  // module's callers (the API lock, a request slot) and never waits for the module's thread, so the call that met
  // the loss is not held up by a busy module; the stop request it makes waits at most for a start of the module
  // that another thread is making (the runnable's start lock).
  void connectionLost(std::exception_ptr loss) { doConnectionLost(std::move(loss)); }
  // The module's state in its life: ended by its owner, else lost while it holds a loss, else live.
  ModuleLife life() const;
  // The loss that made the module lost; none for a module that is not lost.
  std::exception_ptr heldLoss() const { return doHeldLoss(); }
  // The owner ends the module (`ModuleLife::cleared` or `ModuleLife::disconnected`) before it stops it: every
  // call from then on is refused, also one that the stop meets under way (the session then says what ended the
  // module). The first end stays. Never waits, never throws.
  void end(ModuleLife end) noexcept;
  // The value of every integer, number and text parameter, by local path ("/save/fileformat"), without a get:
  // what the module's parameter table holds, also where gets are refused (a sweeper before its device is
  // set). Vector and wave parameters are left out. The documentation of a module kind reads its defaults so.
  std::map<std::string, ParameterValue> parameterValues();
  // The text a parameter holds once the sets queued before it have run, read without a get: no set's error is
  // taken (the next call that raises gets it), nothing waits for the module's thread, and a module that refuses
  // gets (a sweeper before its device is set) answers as well; none where the module has no text parameter of
  // that path. What repr() of a module shows is read so.
  std::optional<std::string> requestedText(const std::string& path);

 protected:
  // Wraps an exception of the system's family into a VXDeviceException with the same message; a connection
  // loss (isConnectionLoss) passes unchanged.
  void translateRethrow(std::exception_ptr exception) override;
  // What the module's life makes of `call` (module_life.h): returns where the call runs or answers from the
  // module's state, raises the held loss where it raises the loss, and VXAPIException "Module thread of <name>
  // is not running. The module was ended by clear()." (or "... by the session's disconnect().") where it is
  // refused.
  void admit(ModuleCall call) const;

  virtual void doExecute() = 0;
  virtual void doTrigger() = 0;
  virtual void doFinish() = 0;
  // Called without the API lock, by any number of callers at once: they read the module's state, which its
  // thread writes, without waiting.
  virtual bool doFinished() const = 0;
  virtual double doProgress() const = 0;
  virtual bool doTimestamp(uint64_t& timestamp) = 0;
  virtual void doSubscribe(const std::string& path) = 0;
  virtual void doUnsubscribe(const std::string& path) = 0;
  virtual std::vector<std::string> doListNodes(const std::string& path, uint32_t flags) = 0;
  virtual std::string doListNodesJson(const std::string& path, uint32_t flags) = 0;
  virtual void doSet(const std::string& path, const std::string& value) = 0;
  virtual void doSet(const std::string& path, int64_t value) = 0;
  virtual void doSet(const std::string& path, double value) = 0;
  virtual void doSet(const std::string& path, const std::complex<double>& value) = 0;
  virtual void doSet(const std::string& path, const CoreVectorData& value) = 0;
  virtual CoreNodeTree doGetNodes(const std::string& path) = 0;
  virtual int64_t doGetInt(const std::string& path) = 0;
  virtual double doGetDouble(const std::string& path) = 0;
  virtual std::complex<double> doGetComplex(const std::string& path) = 0;
  virtual std::string doGetString(const std::string& path) = 0;
  virtual CoreVectorData doGetVector(const std::string& path) = 0;
  virtual void doSave(const std::string& fileName) = 0;
  virtual void doSaveNodes(const CoreNodeTree& tree, const std::string& fileName,
                           const FileFormatProperties& properties, const DeviceType& deviceType) = 0;
  virtual void doReadNodes(CoreNodeTree& tree) = 0;
  virtual void doReadAndCache(const std::string& path) = 0;
  virtual void doSelectNextNode(std::string& path, VXValueType_enum& valueType, size_t& count) = 0;
  virtual CoreNodeTree::const_iterator& doCurrentNode() = 0;
  virtual PointerRepository& doModuleEventRepository() = 0;
  virtual std::map<std::string, ParameterValue> doParameterValues() = 0;
  // By default the value that doParameterValues() holds for the path.
  virtual std::optional<std::string> doRequestedText(const std::string& path);
  virtual void doReconnect(ReconnectScope /*scope*/) {}
  virtual void doConnectionLost(std::exception_ptr /*loss*/) {}
  virtual std::exception_ptr doHeldLoss() const { return nullptr; }
  virtual bool doNeedsReconnect() { return life() == ModuleLife::lost; }

  // The API lock: held by a caller for a whole public operation, waits included.
  mutable ModuleApiLock apiMutex;

 private:
  // Live until the owner ends the module.
  std::atomic<ModuleLife> end_{ModuleLife::live};
};

}  // namespace oxmira
