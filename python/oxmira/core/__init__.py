"""oxmira.core: drive measurement instruments through a Kestro data server.

Connect with ``vxDAQServer(host, port, api_level)``; its methods set and read nodes (paths such as
/dev1234/demods/0/rate), subscribe to streamed nodes and poll their data into numpy arrays. Failures raise the
classes of ``oxmira.core.errors``. ``help(oxmira.core.vxDAQServer)`` describes every method.

Classes:
    vxDAQServer                   a session to one data server: gets, sets, subscriptions, polls, modules
    vxDiscovery                   finds devices and data servers and reports how they connect
    ModuleBase                    the base of the module classes: set, get, execute, read, finish, save
    RecorderModule                records frames of subscribed signals around triggers
    SweeperModule                 sweeps a device node over a grid and records the response
    ZoomFFTModule                 FFT spectra of demodulator samples
    DeviceSettingsModule          saves and restores device settings
    PidAdvisorModule              models a PID or PLL loop and proposes its parameters
    PrecompensationAdvisorModule  precompensation filters of an AWG output path
    AwgModule                     compiles sequencer programs and uploads them to AWG cores
    ImpedanceModule               user compensation of an impedance analyser
    MultiDeviceSyncModule         synchronises the timestamps and oscillators of several instruments
    ScopeModule                   assembles, averages and transforms scope records
    DataAcquisitionModule         captures subscribed signals onto a time or frequency grid
    DataStreamingModule           continuous recording of subscribed signals
    TimelineModule                runs a pulse timeline through an AWG module
    QuantumAnalyzerModule         post-processes quantum-analyzer result vectors
    vxListEnum                    flags of node listings (listNodes, get)
    PollFlags                     flags of poll: sample-loss detection and filling, aligned starts

Functions:
    compile_tarv                  compiles Tarv sequencer code for an AWG core into an ELF image and its output

Submodules:
    errors                        the exception classes: CoreError and one subclass per kind of failure

A vxDAQServer's factory methods (sweep(), record(), ...) create the module objects; kinds this build does not
hold yet refuse with "Module kind <name> is not available in this build.".
"""
import enum as _enum

from ._core import *  # noqa: F401,F403
from ._core import __commit_hash__, __version__, _compile_tarv, errors  # noqa: F401


class PollFlags(_enum.IntFlag):
    """Flags of ``vxDAQServer.poll`` (its ``flags`` argument), combined with ``|``.

    DEFAULT (0)   no sample-loss handling: lost samples are neither detected nor flagged
    FILL (0x1)    fill the holes that sample loss left (with DETECT)
    ALIGN (0x2)   start the demodulators' samples at one timestamp: the poll trims the front of every node
                  of demodulator samples to a common first timestamp
    THROW (0x4)   raise errors.SampleLossError when samples were lost (only together with DETECT)
    DETECT (0x8)  detect sample loss and flag it in the chunk headers of the result
    """

    DEFAULT = 0x0000
    FILL = 0x0001
    ALIGN = 0x0002
    THROW = 0x0004
    DETECT = 0x0008


__all__ = [
    "vxDAQServer", "vxDiscovery", "ModuleBase",
    "RecorderModule", "SweeperModule", "ZoomFFTModule", "DeviceSettingsModule", "PidAdvisorModule",
    "PrecompensationAdvisorModule", "AwgModule", "ImpedanceModule", "MultiDeviceSyncModule", "ScopeModule",
    "DataAcquisitionModule", "DataStreamingModule", "TimelineModule", "QuantumAnalyzerModule",
    "vxListEnum", "PollFlags", "errors", "compile_tarv",
]
