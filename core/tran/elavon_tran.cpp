/*
 * Defines the record's copy and move operations and a few small members. Each special member
 * handles the eight member groups one base at a time, in declaration order, and never names
 * m_LogTag. As a result, constructed copies start with an empty tag and assigned records keep
 * their own. The EMV helpers forward to LoadEmvAidDefaults and BuildEmvAidList, using
 * CEmvOptions::Current() when no options are passed.
 */
#include "core/tran/elavon_tran.h"

#include <ctime>
#include <utility>

#include "platform/sync/tick.h"

// m_LogTag is absent from the initializer list and is therefore default-constructed empty.
CElavonTran::CElavonTran(const CElavonTran& other)
    : CTranRecordData(other),
      CTranCardData(other),
      CTranAmountData(other),
      CTranTerminalData(other),
      CTranHostResponse(other),
      CTranBatchRequest(other),
      CTranLineItems(other),
      CTranQueueData(other) {}

// Each base takes its own part of other, so moving other once per base is sound.
CElavonTran::CElavonTran(CElavonTran&& other) noexcept
    : CTranRecordData(std::move(static_cast<CTranRecordData&>(other))),
      CTranCardData(std::move(static_cast<CTranCardData&>(other))),
      CTranAmountData(std::move(static_cast<CTranAmountData&>(other))),
      CTranTerminalData(std::move(static_cast<CTranTerminalData&>(other))),
      CTranHostResponse(std::move(static_cast<CTranHostResponse&>(other))),
      CTranBatchRequest(std::move(static_cast<CTranBatchRequest&>(other))),
      CTranLineItems(std::move(static_cast<CTranLineItems&>(other))),
      CTranQueueData(std::move(static_cast<CTranQueueData&>(other))) {}

CElavonTran& CElavonTran::operator=(const CElavonTran& other) {
  // The self-check skips AssignGroups when a record is assigned to itself.
  if (this != &other) AssignGroups(other);
  return *this;
}

CElavonTran& CElavonTran::operator=(CElavonTran&& other) noexcept {
  if (this != &other) {
    CTranRecordData::operator=(std::move(static_cast<CTranRecordData&>(other)));
    CTranCardData::operator=(std::move(static_cast<CTranCardData&>(other)));
    CTranAmountData::operator=(std::move(static_cast<CTranAmountData&>(other)));
    CTranTerminalData::operator=(std::move(static_cast<CTranTerminalData&>(other)));
    CTranHostResponse::operator=(std::move(static_cast<CTranHostResponse&>(other)));
    CTranBatchRequest::operator=(std::move(static_cast<CTranBatchRequest&>(other)));
    CTranLineItems::operator=(std::move(static_cast<CTranLineItems&>(other)));
    CTranQueueData::operator=(std::move(static_cast<CTranQueueData&>(other)));
  }
  return *this;
}

// A new base group needs a line here and in each special member above; otherwise the copy
// constructor default-constructs it and assignment leaves it unchanged.
void CElavonTran::AssignGroups(const CElavonTran& other) {
  CTranRecordData::operator=(other);
  CTranCardData::operator=(other);
  CTranAmountData::operator=(other);
  CTranTerminalData::operator=(other);
  CTranHostResponse::operator=(other);
  CTranBatchRequest::operator=(other);
  CTranLineItems::operator=(other);
  CTranQueueData::operator=(other);
}

std::string CElavonTran::FormatDispatchTime() const {
  const struct tm local = platform::LocalTime(m_DispatchTime);
  char text[16];
  // strftime returns 0 when the text does not fit; "%H:%M:%S" needs 8 characters plus NUL, well
  // within 16.
  const size_t length = strftime(text, sizeof text, "%H:%M:%S", &local);
  return std::string(text, length);
}

bool CElavonTran::LoadEMVDefaults(CEmvAidEntry& entry, const std::string& rid) {
  return LoadEMVDefaults(entry, rid, CEmvOptions::Current());
}

bool CElavonTran::LoadEMVDefaults(CEmvAidEntry& entry, const std::string& rid,
                                  const CEmvOptions& options) {
  return LoadEmvAidDefaults(options, rid, entry);
}

bool CElavonTran::BuildEMVParamList() { return BuildEMVParamList(CEmvOptions::Current()); }

bool CElavonTran::BuildEMVParamList(const CEmvOptions& options) {
  // Only the AID list is handed over, and the method returns true whatever the build does.
  BuildEmvAidList(options, m_EMVParamTables.m_AidEntries);
  return true;
}

bool CElavonTran::SetEmvDownloadFamily() {
  m_Family = kTranFamilyEmvKeyDownload;
  return true;
}

// Reads m_Family only, so the answer changes only when the family does.
bool CElavonTran::IsReversal() const { return m_Family == kTranFamilyReversal; }
