// CRequestKeyGate: asked by the request intake once a request's key block has given
// its session key, before the payload is decrypted, whether the payload is read at
// all. A request it turns away is answered as one that cannot be decrypted (4011),
// whatever its payload holds.
//
// Implementations say which thread calls them; the intake calls AdmitsKey at most
// once per request, on the thread that decodes it.
#pragma once

class CClientSessionKey;

class CRequestKeyGate {
 public:
  virtual ~CRequestKeyGate() = default;
  // key is set (IsSet): the key that the request's key block carries.
  virtual bool AdmitsKey(const CClientSessionKey& key) = 0;
};
