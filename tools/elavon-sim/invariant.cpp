/*
 * Checks a finished run against the simulated host's approvals. Each approval the host still holds
 * is matched by its requested amount against what the POS was told, given either as a list of
 * sales or as a multiset of approved amounts. Each hold left unmatched becomes one breach text.
 * Both forms then append the host's own incident texts. A match uses up its sale or set element,
 * so two holds of the same amount need two matches.
 */
#include "tools/elavon-sim/invariant.h"

#include <cinttypes>

#include "platform/text/format.h"

namespace elavon_sim {

using platform::Format;

namespace {

// kNone and any value outside the enum both fall through to "no family".
const char* FamilyName(CardFamily family) {
  switch (family) {
    case CardFamily::kCredit: return "credit";
    case CardFamily::kDebit: return "debit";
    case CardFamily::kEbt: return "EBT";
    case CardFamily::kECheck: return "ECheck";
    case CardFamily::kNone: break;
  }
  return "no family";
}

std::string Describe(const Approval& approval) {
  return Format("approval %d (%s code %s, %" PRId64 " cents asked, %" PRId64 " approved, %s)", approval.id,
                FamilyName(approval.info.family), approval.code.c_str(), approval.requested_cents,
                approval.approved_cents, ApprovalStateName(approval.state));
}

// The repeated requests and the repeated or unmatched reversals.
void AddRequestBreaches(const ElavonHostSim& host, std::vector<std::string>* breaches) {
  for (const std::string& incident : host.Incidents()) breaches->push_back(incident);
}

}  // namespace

std::vector<std::string> InvariantBreaches(const ElavonHostSim& host, const std::vector<PosSale>& sales) {
  std::vector<std::string> breaches;
  std::vector<bool> used(sales.size(), false);
  for (const Approval& approval : host.Approvals()) {
    if (!HeldByHost(approval)) continue;
    // sales.size() serves as the "not found" marker.
    size_t found = sales.size();
    for (size_t i = 0; i < sales.size(); ++i) {
      // Takes the first unused sale of that amount. Marking it used stops a second hold reusing
      // it: with two holds of 1000 cents and one sale of 1000, the second hold reports "no sale of
      // that amount".
      if (sales[i].cents == approval.requested_cents && !used[i]) {
        found = i;
        break;
      }
    }
    if (found == sales.size()) {
      breaches.push_back("the host holds " + Describe(approval) + ": no sale of that amount");
      continue;
    }
    used[found] = true;
    // A matched sale whose reversal is left to its POS is no breach, whether or not it was told
    // Approved.
    if (!sales[found].told_approved && !sales[found].reversal_left_to_pos) {
      breaches.push_back(sales[found].description + ": the host holds " + Describe(approval) +
                         " but the POS was not told Approved");
    }
  }
  AddRequestBreaches(host, &breaches);
  return breaches;
}

std::vector<std::string> InvariantBreaches(const ElavonHostSim& host,
                                           const std::multiset<int64_t>& approved_cents_told_to_pos) {
  // A working copy, so matches can be removed without touching the caller's set. Erasing by
  // iterator removes one element, where erasing by value would drop every copy of that amount.
  std::multiset<int64_t> told = approved_cents_told_to_pos;
  std::vector<std::string> breaches;
  for (const Approval& approval : host.Approvals()) {
    if (!HeldByHost(approval)) continue;
    // Matched on the amount asked for, so a partial approval of 600 out of 1000 matches a told
    // amount of 1000.
    auto it = told.find(approval.requested_cents);
    if (it != told.end()) {
      told.erase(it);
      continue;
    }
    breaches.push_back("the host holds " + Describe(approval) + " but the POS was not told Approved of " +
                       Format("%" PRId64, approval.requested_cents) + " cents");
  }
  AddRequestBreaches(host, &breaches);
  return breaches;
}

}  // namespace elavon_sim
