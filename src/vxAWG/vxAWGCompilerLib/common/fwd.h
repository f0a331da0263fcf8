/*
 * Names the compiler's classes and structs without defining them, so a header that holds only
 * pointers or references to them can do without their definitions; code that creates one or reads
 * its members still needs the full type.
 */
#pragma once
// Forward declarations of the sequencer compiler.

namespace oxmira {
struct Expression;
class ParserContext;
class TarvParserContext;
class TarvAstNode;
class TarvStmtList;
class Resources;
class StaticResources;
class GlobalResources;
class ResourcesException;
struct EvalResultValue;
struct EvalResults;
struct FrontendLoweringContext;
struct FrontendLoweringState;
class FrontEndLoweringFacade;
class CompilerMessageCollection;
class CompilerException;
class ErrorMessages;
class AsmList;
class AsmCommands;
class AsmRegister;
class Node;
class CustomFunctions;
class WaveformGenerator;
class WavetableFront;
struct WaveformFront;
class Compiler;
class CancelPoll;
class SampleCancelCheck;
struct AWGCompilerConfig;
struct DeviceConstants;
}  // namespace oxmira
