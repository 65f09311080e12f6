#include "net/secure_pipe.h"

namespace tessora {

asio::awaitable<SecureSession> SecurePipe::handshake(tcp::socket& socket, bool asServer, double timeoutSeconds) {
  HandshakeKey key;
  // The hello fits in the socket buffer, so sending first never waits on the peer.
  co_await sendData(socket, key.hello());
  // The magic comes first so that a peer of another protocol is refused at
  // once instead of after 38 bytes that may never come.
  Bytes peer(helloSize);
  co_await receiveExactly(socket, peer.data(), 4, timeoutSeconds);
  checkPeerMagic(ByteView(peer).first(4));
  co_await receiveExactly(socket, peer.data() + 4, helloSize - 4, timeoutSeconds);
  co_return key.finish(peer, asServer);
}

}  // namespace tessora
