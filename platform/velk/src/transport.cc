// Checked execution of transactions, in-process boards and message helpers.
#include <cstdio>
#include <map>

#include "internal.h"

namespace velk {
namespace detail {

// Pads to at least eight digits, so 16 gives 0x00000010; larger values simply get longer, and even
// 16 digits fit the buffer.
std::string hex32(uint64_t value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%08llX", static_cast<unsigned long long>(value));
  return buf;
}

std::string describeTransaction(const Transaction& t) {
  const char* op = t.op == Transaction::READ ? "read" : t.op == Transaction::WRITE ? "write" : "op";
  return std::string(op) + " of " + std::to_string(t.length) + " bytes at " + hex32(t.address);
}

const char* byteOrderName(ByteOrder order) {
  switch (order) {
    case LE:
      return "LE";
    case BE:
      return "BE";
    case UNKNOWN:
      return "UNKNOWN";
  }
  return "invalid";
}

namespace {

// Built on first use, so binding a board from another file's static initialiser works whatever the
// initialisation order.
std::mutex& directMutex() {
  static std::mutex m;
  return m;
}

// Callers hold directMutex() for as long as they use the returned reference.
std::map<std::string, TransactionTarget>& directBoards() {
  static std::map<std::string, TransactionTarget> boards;
  return boards;
}

}  // namespace

// Gives an empty target when nothing is bound. The lookup compares the exact text, and the lock is
// released before the caller uses the board.
TransactionTarget findDirectBoard(const std::string& ipText) {
  std::lock_guard<std::mutex> lock(directMutex());
  std::map<std::string, TransactionTarget>::const_iterator it = directBoards().find(ipText);
  return it == directBoards().end() ? TransactionTarget() : it->second;
}

}  // namespace detail

// Throws for the first failed transaction in array order; the statuses of later ones stay readable
// in the array. Exceptions from execute itself pass through.
void executeChecked(ITransactionTarget& target, Transaction* transactions, size_t count) {
  target.execute(transactions, count);
  for (size_t i = 0; i < count; ++i) {
    const Transaction& t = transactions[i];
    if (t.status == Transaction::OK) continue;
    const std::string on = " on " + detail::describeTransaction(t);
    switch (t.status) {
      case Transaction::BUS_ERROR:
        throw BusError("Bus error from board " + target.describe() + on);
      case Transaction::BAD_REQUEST:
        throw BusError("Board " + target.describe() + " rejected a bad request" + on);
      case Transaction::NOT_EXECUTED:
        throw BusError("Board " + target.describe() + " did not execute the request" + on);
      // Already skipped above; listed so that the switch names each status.
      case Transaction::OK:
        break;
    }
    throw BusError("Board " + target.describe() + " answered with an unknown status" + on);
  }
}

void bindDirectBoard(const std::string& ipAddr, TransactionTarget board) {
  if (!board) throw InvalidArgError("No board given to bind to \"" + ipAddr + "\"");
  std::lock_guard<std::mutex> lock(detail::directMutex());
  // Replaces an earlier binding of the same address.
  detail::directBoards()[ipAddr] = board;
}

void unbindDirectBoard(const std::string& ipAddr) {
  std::lock_guard<std::mutex> lock(detail::directMutex());
  // Erasing an address that is not bound does nothing.
  detail::directBoards().erase(ipAddr);
}

}  // namespace velk
