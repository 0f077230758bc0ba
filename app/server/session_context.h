// What a client session works with: the process-wide objects it calls. The wiring
// fills it at start-up with the process's own (the transaction queue, the duplicate
// cache, the lane registry, the parameter store, the crypto engine, the logger, the
// abort event, the reversal journal, the guard against requests that fail to decrypt
// and the budget of error replies per session key); the listener hands a copy to every session it makes and asks the guard
// itself at accept. Every member must be set, and each must outlive the listener.
//
// The context is a value set before the listener starts and only read afterwards;
// each object behind it takes its own lock.
#pragma once

class CCryptoEngine;
class CDecryptFailureGuard;
class CKeyErrorBudget;
class CDuplicateCache;
class CLaneRegistry;
class CLogger;
class CParamStore;
class CTranJournal;
class CTransactionQueue;
namespace platform {
class Event;
}

struct CSessionContext {
  CTransactionQueue* m_Queue = nullptr;      // where requests wait for the Elavon interface
  CDuplicateCache* m_Duplicates = nullptr;   // recently delivered approvals
  CLaneRegistry* m_Lanes = nullptr;          // the lanes that may send new authorisations
  CParamStore* m_Params = nullptr;           // the merchant parameters, read per request
  CCryptoEngine* m_Crypto = nullptr;         // the server key and the login cipher
  CLogger* m_Logger = nullptr;
  platform::Event* m_Abort = nullptr;        // set while the interfaces stop
  CTranJournal* m_Journal = nullptr;         // told what became of each delivered record
  CDecryptFailureGuard* m_DecryptFailures = nullptr;  // refuses addresses whose requests fail to decrypt
  CKeyErrorBudget* m_KeyErrors = nullptr;  // error replies per session key (null: none counted)
};
