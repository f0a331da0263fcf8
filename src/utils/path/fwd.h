#pragma once
// Forward declarations of the node-path types.

namespace oxmira {
class NodePath;
class NodePaths;
class TokensVector;
class NodePathRegex;
class PathSignalPair;
struct Color;
}  // namespace oxmira
