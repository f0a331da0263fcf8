#pragma once
// Whether the peer of a connected socket has ended its side, asked of the socket itself.

namespace oxmira {

// The peer's FIN or reset has reached the socket `fd`. Asked without reading and without waiting: the kernel
// knows of the end the moment it came, whatever is still unread before it. False for a descriptor below 0.
bool socketPeerHasEnded(int fd) noexcept;

}  // namespace oxmira
