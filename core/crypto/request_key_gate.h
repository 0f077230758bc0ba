// CRequestKeyGate: asked once a request's key block has given its session key, before
// the payload is decrypted, whether the payload is read at all. A request it turns
// away is answered as one that cannot be decrypted (4011), whatever its payload holds.
//
// The crypto engine calls AdmitsKey at most once per decryption, on the thread that
// decrypts, while it holds its own lock: an implementation may take locks of its own
// (after the engine's) and log, but must not call the engine.
#pragma once

class CClientSessionKey;

class CRequestKeyGate {
 public:
  virtual ~CRequestKeyGate() = default;
  // key is set (IsSet): the key that the request's key block carries.
  virtual bool AdmitsKey(const CClientSessionKey& key) = 0;
};
