// The device hierarchy: building it, the rules for attaching, lookups by name, resolving to
// wire addresses, and the validation of every factory argument.
#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>

#include "tests/platform/support.h"
#include "velk/n25q_register_map.h"

namespace ombrel_test {
// Exercises the device tree without reading or writing a register: devices are created, placed in
// one another, looked up by name and resolved to an address, byte order, stride and target. The
// usual path is create, addAtStack and addAtAddress, then findByName and velk::resolve.
// Fixture-based tests have an in-process board at a shared address, which lets a test compare the
// resolved target with that board. Tables of cases cover missing names, refused attachments, byte
// order, address texts and field shapes. The last part pins constants and the defaults of the
// protocol stack.
inline namespace {

// The address of this file's in-process boards, from the allocator like every board's.
const std::string BOARD_IP = freshBoardIp();

class HierarchyTest : public DirectBoardTest {
 protected:
  HierarchyTest() : DirectBoardTest(BOARD_IP) {}
};

TEST_F(HierarchyTest, LookupsFindTheEntriesThatWerePlaced) {
  BoardTree t = buildBoardTree(BOARD_IP);
  Hub root = t.udp;
  Path reg = root->findByName("mmio/VELK_TARBALL_ADDR_C");
  Path prom = root->findByName("mmio/prom");

  // Raw pointers are compared because the path must end in the very object that was placed, not in
  // a copy of it.
  EXPECT_EQ(t.reg.get(), reg->tail().get());
  EXPECT_EQ(t.prom.get(), prom->tail().get());
  EXPECT_EQ("/udp/mmio/VELK_TARBALL_ADDR_C", reg->toString());
  EXPECT_EQ("/udp/mmio/prom", prom->toString());
  // The origin is the device on which the lookup started, here the network device.
  EXPECT_EQ(root.get(), reg->origin().get());
  EXPECT_EQ(1u, reg->getNelms());
  EXPECT_FALSE(reg->empty());
  EXPECT_EQ(1u, t.udp->getNumChildren());
  // The register and the PROM count as children of the space; the network device counts only the
  // space directly below it.
  EXPECT_EQ(2u, t.mmio->getNumChildren());
  EXPECT_EQ(BOARD_IP, t.udp->getIpAddressString());

  // Lookups continue from a path, and a clone is the same path.
  Path mmio = root->findByName("mmio");
  // A path to a space can be searched further, and the name is then taken relative to that space.
  EXPECT_EQ(t.prom.get(), mmio->findByName("prom")->tail().get());
  EXPECT_EQ(reg->toString(), reg->clone()->toString());
  EXPECT_EQ(reg->tail().get(), reg->clone()->tail().get());
  // Leading and doubled separators are ignored.
  EXPECT_EQ(t.reg.get(), root->findByName("/mmio//VELK_TARBALL_ADDR_C")->tail().get());
}

TEST_F(HierarchyTest, APathKeepsTheWholeTreeAlive) {
  Path prom;
  // A weak pointer watches the network device without keeping it alive. A shared one would hide
  // whether the path does that.
  boost::weak_ptr<INetIODev> udp;
  {
    BoardTree t = buildBoardTree(BOARD_IP);
    udp = t.udp;
    prom = pathOf(t, "mmio/prom");
  }
  ASSERT_FALSE(udp.expired());
  EXPECT_EQ(0x2000000u, velk::resolve(prom).address);
  // Going back to the origin and down to the register shows that the whole tree survived, not just
  // the branch that leads to the PROM.
  EXPECT_STREQ("VELK_TARBALL_ADDR_C",
               prom->origin()->findByName("mmio/VELK_TARBALL_ADDR_C")->tail()->getName());
  // Dropping the last path must free the network device. If parent and child owned each other, the
  // weak pointer would not expire here.
  prom.reset();
  EXPECT_TRUE(udp.expired());  // nothing else held it, and nothing formed a cycle
}

struct MissingCase {
  const char* name;
  const char* path;
  const char* text;
};

// Rows show by name in test listings.
class MissingEntry : public HierarchyTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingEntry, ThrowsNotFoundNamingComponentAndPath) {
  BoardTree t = buildBoardTree(BOARD_IP);
  Hub root = t.udp;
  // The lookup runs inside errorText, which is told the expected exception type and returns its
  // message for the checks below.
  const std::string text = errorText<NotFoundError>([&] { root->findByName(GetParam().path); });
  EXPECT_NE(std::string::npos, text.find(GetParam().text)) << text;
  // The message must also quote the text as the caller gave it, so that a long path can be
  // recognised from the error alone.
  EXPECT_NE(std::string::npos, text.find(std::string("\"") + GetParam().path + "\"")) << text;
}

// The place in the message is the part of the path that was found, with no leading slash:
// "udp/mmio", where toString gives "/udp/mmio". Searching below a leaf such as the PROM gives the
// same kind of error as a missing name.
INSTANTIATE_TEST_SUITE_P(
    Lookups, MissingEntry,
    ::testing::Values(
        MissingCase{"LeafMissing", "mmio/X", "No entry \"X\" in \"udp/mmio\""},
        MissingCase{"TopMissing", "nommio/prom", "No entry \"nommio\" in \"udp\""},
        MissingCase{"BelowALeaf", "mmio/prom/ADDR", "No entry \"ADDR\" in \"udp/mmio/prom\""},
        MissingCase{"NameIsCaseSensitive", "MMIO/prom", "No entry \"MMIO\" in \"udp\""}),
    RowName());

TEST_F(HierarchyTest, NotFoundIsAVelkError) {
  BoardTree t = buildBoardTree(BOARD_IP);
  EXPECT_THROW(pathOf(t, "mmio/missing"), VELKError);
  // A null name is a bad argument and not a failed lookup, so the type differs from the line
  // above.
  EXPECT_THROW(t.udp->findByName(nullptr), InvalidArgError);
}

// Children may be placed in a space before or after it hangs under the network device.
class AttachOrder : public HierarchyTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AttachOrder, GivesTheSameAddresses) {
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x80000000, LE);
  // No byte order is given for the inner space, so the LE expected at the end has to come from the
  // outer one.
  MMIODev sub = IMMIODev::create("sub", 0x1000);
  IntField reg = IIntField::create("REG");
  auto placeChildren = [&] {
    mmio->addAtAddress(sub, 0x10000);
    sub->addAtAddress(reg, 0x20);
  };
  // The same placements run either before or after the space is attached, so addresses cannot be
  // fixed at the time of attaching.
  if (GetParam()) placeChildren();
  udp->addAtStack(mmio, IProtoStackBuilder::create());
  if (!GetParam()) placeChildren();

  Hub root = udp;
  velk::Resolved r = velk::resolve(root->findByName("mmio/sub/REG"));
  // Offsets add up along the path: 0x10000 for the inner space plus 0x20 for the register.
  EXPECT_EQ(0x10020u, r.address);
  EXPECT_EQ(board.get(), r.target.get());
  EXPECT_EQ(LE, r.byteOrder);
}

INSTANTIATE_TEST_SUITE_P(Building, AttachOrder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ChildrenFirst" : "SpaceFirst";
                         });

TEST_F(HierarchyTest, ResolveGivesTheBoardMemoryMap) {
  BoardTree t = buildBoardTree(BOARD_IP);
  velk::Resolved reg = velk::resolve(pathOf(t, "mmio/VELK_TARBALL_ADDR_C"));
  EXPECT_EQ(0x404u, reg.address);
  EXPECT_EQ(LE, reg.byteOrder);
  EXPECT_EQ(4u, reg.stride);  // STRIDE_AUTO: the register's own size
  EXPECT_EQ(1u, reg.nelms);
  EXPECT_EQ(t.reg.get(), reg.tail.get());
  EXPECT_EQ(board.get(), reg.target.get());

  velk::Resolved prom = velk::resolve(pathOf(t, "mmio/prom"));
  EXPECT_EQ(0x2000000u, prom.address);
  // The PROM entry spans its whole register window, 0x200 bytes, and with one element and an
  // automatic stride that size is also the stride.
  EXPECT_EQ(static_cast<uint64_t>(velk::n25q::WINDOW_SIZE), prom.stride);

  // A lookup from the inner space climbs to the network device for its link.
  velk::Resolved inner = velk::resolve(t.mmio->findByName("VELK_TARBALL_ADDR_C"));
  EXPECT_EQ(0x404u, inner.address);
  EXPECT_EQ(board.get(), inner.target.get());
}

// Effective byte order: the nearest order set, from the placement up through the spaces.
struct OrderCase {
  const char* name;
  ByteOrder outer;    // the space under the network device
  ByteOrder inner;    // a space placed in it
  ByteOrder innerAt;  // the inner space's placement
  ByteOrder regAt;    // the register's placement in the inner space
  ByteOrder expected;
};

class EffectiveByteOrder : public HierarchyTest, public ::testing::WithParamInterface<OrderCase> {};

// The search goes from the register's placement to the inner space's own order, then to the inner
// space's placement, then to the outer space. LE is the result if none of them is set.
TEST_P(EffectiveByteOrder, IsTheNearestOneSet) {
  const OrderCase& c = GetParam();
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev outer = IMMIODev::create("outer", 0x10000, c.outer);
  MMIODev inner = IMMIODev::create("inner", 0x100, c.inner);
  udp->addAtStack(outer, IProtoStackBuilder::create());
  // The count and the stride are passed at their default values because the byte order comes after
  // them in the argument list.
  outer->addAtAddress(inner, 0x100, 1, IMMIODev::STRIDE_AUTO, c.innerAt);
  inner->addAtAddress(IIntField::create("REG"), 0x8, 1, IMMIODev::STRIDE_AUTO, c.regAt);
  Hub root = udp;
  EXPECT_EQ(c.expected, velk::resolve(root->findByName("outer/inner/REG")).byteOrder);
}

// A row usually sets conflicting orders on two levels so that the winner shows. In the fourth row
// the inner space says BE and its placement says LE, and BE must win because the space is nearer
// to the register.
INSTANTIATE_TEST_SUITE_P(
    Resolving, EffectiveByteOrder,
    ::testing::Values(OrderCase{"NothingSetIsLittleEndian", UNKNOWN, UNKNOWN, UNKNOWN, UNKNOWN, LE},
                      OrderCase{"OuterSpace", BE, UNKNOWN, UNKNOWN, UNKNOWN, BE},
                      OrderCase{"InnerPlacementOverridesOuterSpace", BE, UNKNOWN, LE, UNKNOWN, LE},
                      OrderCase{"InnerSpaceOverridesItsPlacement", LE, BE, LE, UNKNOWN, BE},
                      OrderCase{"RegisterPlacementOverridesAll", LE, LE, LE, BE, BE}),
    RowName());

TEST_F(HierarchyTest, ArraysResolveToElementZeroWithTheirStride) {
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  MMIODev mmio = IMMIODev::create("mmio", 0x10000);
  udp->addAtStack(mmio, IProtoStackBuilder::create());
  // 16 bits take 2 bytes, so eight elements without a given stride are packed from 0x100 to 0x10F.
  mmio->addAtAddress(IIntField::create("AUTO", 16), 0x100, 8);
  // An explicit stride may be larger than the element: the 4-byte registers start at 0x200, 0x240,
  // 0x280 and 0x2C0.
  mmio->addAtAddress(IIntField::create("SPREAD"), 0x200, 4, 0x40);
  Hub root = udp;
  velk::Resolved a = velk::resolve(root->findByName("mmio/AUTO"));
  EXPECT_EQ(0x100u, a.address);
  EXPECT_EQ(2u, a.stride);
  EXPECT_EQ(8u, a.nelms);
  EXPECT_EQ(8u, root->findByName("mmio/AUTO")->getNelms());
  velk::Resolved s = velk::resolve(root->findByName("mmio/SPREAD"));
  EXPECT_EQ(0x40u, s.stride);
  EXPECT_EQ(4u, s.nelms);
}

TEST_F(HierarchyTest, ResolveNeedsANetworkDeviceWithAStack) {
  MMIODev lone = IMMIODev::create("lone", 0x1000);
  // Placing entries and looking them up work without a network device. Only resolving needs one,
  // since that is where the link to a board comes from.
  lone->addAtAddress(IIntField::create("REG"), 0);
  EXPECT_THROW(velk::resolve(lone->findByName("REG")), ConfigurationError);

  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  Hub root = udp;
  // A network device on its own is not enough: with no stack attached there is no link to resolve
  // to.
  EXPECT_THROW(velk::resolve(root->findByName("")), ConfigurationError);
  EXPECT_THROW(velk::resolve(Path()), InvalidArgError);
}

TEST_F(HierarchyTest, EntriesBeyondThe32BitWireSpaceDoNotResolve) {
  NetIODev udp = INetIODev::create("udp", BOARD_IP.c_str());
  // The space is 2^33 bytes, so the placements below fit in it and are accepted. The limit of the
  // 32-bit wire address is applied when an entry is resolved.
  MMIODev big = IMMIODev::create("big", 1ULL << 33);
  udp->addAtStack(big, IProtoStackBuilder::create());
  // Its 4 bytes end exactly at 2^32, so this is the highest place where a 32-bit register still
  // resolves.
  big->addAtAddress(IIntField::create("LAST"), 0xFFFFFFFC);
  big->addAtAddress(IIntField::create("BEYOND"), 0x100000000ULL);
  // Starts below the limit, but eight elements of 4 bytes end at 0x100000010, so checking the
  // start address alone would not be enough.
  big->addAtAddress(IIntField::create("STRADDLES"), 0xFFFFFFF0, 8);
  Hub root = udp;
  EXPECT_EQ(0xFFFFFFFCu, velk::resolve(root->findByName("big/LAST")).address);
  EXPECT_THROW(velk::resolve(root->findByName("big/BEYOND")), ConfigurationError);
  EXPECT_THROW(velk::resolve(root->findByName("big/STRADDLES")), ConfigurationError);
}

// Ways of putting a hierarchy together that the framework refuses.
struct AttachCase {
  const char* name;
  // Held as a function so that the devices are created and attached inside the test body, where
  // the exception is caught, and not while the table is built.
  std::function<void()> attach;
  bool configuration;  // ConfigurationError, else InvalidArgError
  const char* text;
};

class BadAttach : public HierarchyTest, public ::testing::WithParamInterface<AttachCase> {};

TEST_P(BadAttach, IsRefused) {
  std::string text;
  // The exception type is a template argument and cannot be picked at run time, hence the two
  // branches.
  if (GetParam().configuration)
    text = errorText<ConfigurationError>(GetParam().attach);
  else
    text = errorText<InvalidArgError>(GetParam().attach);
  EXPECT_NE(std::string::npos, text.find(GetParam().text)) << text;
}

// ConfigurationError covers entries that are fine by themselves but conflict with what is already
// attached or with their role. InvalidArgError covers a bad offset, count or null pointer in the
// call itself.
INSTANTIATE_TEST_SUITE_P(
    Building, BadAttach,
    ::testing::Values(AttachCase{"SameDeviceTwice",
                                 [] {
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   IntField r = IIntField::create("R");
                                   m->addAtAddress(r, 0);
                                   // The second offset is free and in range, so the refusal can
                                   // only be due to the entry itself: one object has one place in
                                   // a tree.
                                   m->addAtAddress(r, 4);
                                 },
                                 true, "already attached"},
                      AttachCase{"TwoDevices",
                                 [] {
                                   MMIODev a = IMMIODev::create("a", 0x1000);
                                   MMIODev b = IMMIODev::create("b", 0x1000);
                                   AxiMicronN25Q prom = IAxiMicronN25Q::create("prom");
                                   a->addAtAddress(prom, 0);
                                   b->addAtAddress(prom, 0);
                                 },
                                 true, "already attached"},
                      AttachCase{"DuplicateName",
                                 [] {
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   m->addAtAddress(IIntField::create("R"), 0);
                                   // Two separate objects this time, so only the name clashes.
                                   // Lookups go by name and could not tell the two apart.
                                   m->addAtAddress(IIntField::create("R"), 4);
                                 },
                                 true, "already has an entry of that name"},
                      AttachCase{"Cycle",
                                 [] {
                                   MMIODev a = IMMIODev::create("a", 0x1000);
                                   MMIODev b = IMMIODev::create("b", 0x1000);
                                   a->addAtAddress(b, 0);
                                   // The first placement is legal. The second would make each
                                   // space contain the other, so a path would have no end and the
                                   // shared pointers would never be released.
                                   b->addAtAddress(a, 0);
                                 },
                                 true, "contains the device"},
                      AttachCase{"IntoItself",
                                 [] {
                                   MMIODev a = IMMIODev::create("a", 0x100);
                                   a->addAtAddress(a, 0);
                                 },
                                 true, "contains the device"},
                      AttachCase{"NetworkDeviceAsChild",
                                 [] {
                                   MMIODev a = IMMIODev::create("a", 0x100);
                                   a->addAtAddress(INetIODev::create("udp", freshBoardIp().c_str()),
                                                   0);
                                 },
                                 true, "network device is the root"},
                      AttachCase{"SecondStackForOneChild",
                                 [] {
                                   const std::string ip = freshBoardIp();
                                   NetIODev n1 = INetIODev::create("n1", ip.c_str());
                                   NetIODev n2 = INetIODev::create("n2", ip.c_str());
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   n1->addAtStack(m, IProtoStackBuilder::create());
                                   // Both devices use the same address, yet the space still
                                   // belongs to the first one and may not get a second parent.
                                   n2->addAtStack(m, IProtoStackBuilder::create());
                                 },
                                 true, "already attached"},
                      AttachCase{"PastTheEndOfTheSpace",
                                 [] {
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   // A 32-bit register at 0xFE would end at 0x102, past the 0x100
                                   // bytes of the space, although it starts inside.
                                   m->addAtAddress(IIntField::create("R"), 0xFE);
                                 },
                                 false, "do not fit"},
                      AttachCase{"ArrayPastTheEnd",
                                 [] {
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   // Five registers of 4 bytes from 0xF0 end at 0x104. Four would
                                   // end exactly at 0x100.
                                   m->addAtAddress(IIntField::create("R"), 0xF0, 5);
                                 },
                                 false, "do not fit"},
                      AttachCase{"ZeroElements",
                                 [] {
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   m->addAtAddress(IIntField::create("R"), 0, 0);
                                 },
                                 false, "element count is 0"},
                      AttachCase{"NoChild",
                                 [] {
                                   MMIODev m = IMMIODev::create("m", 0x100);
                                   // A default-constructed Field is a null pointer.
                                   m->addAtAddress(Field(), 0);
                                 },
                                 false, "No entry given"},
                      AttachCase{"NoStack",
                                 [] {
                                   NetIODev n = INetIODev::create("udp", freshBoardIp().c_str());
                                   n->addAtStack(IMMIODev::create("m", 0x100), ProtoStackBuilder());
                                 },
                                 false, "no protocol stack"}),
    RowName());

// An entry the framework knows nothing about beyond IField.
class PlainField : public IField {
 public:
  const char* getName() const override { return "PLAIN"; }
  // With no stride given, this size becomes the distance between elements, which is why the test
  // below expects a stride of 12.
  uint64_t getSize() const override { return 12; }
};

TEST_F(HierarchyTest, ForeignEntriesArePlacedResolvedAndAttachedOnce) {
  BoardTree t = buildBoardTree(BOARD_IP);
  Field plain(new PlainField);
  t.mmio->addAtAddress(plain, 0x3000, 2);
  velk::Resolved r = velk::resolve(pathOf(t, "mmio/PLAIN"));
  EXPECT_EQ(0x3000u, r.address);
  EXPECT_EQ(12u, r.stride);
  EXPECT_EQ(plain.get(), r.tail.get());
  MMIODev other = IMMIODev::create("other", 0x100);
  // 12 bytes at offset 0 would fit in this space and the name is free, so the refusal shows that
  // the attach-once rule also holds for classes from outside the framework.
  EXPECT_THROW(other->addAtAddress(plain, 0), ConfigurationError);
}

TEST_F(HierarchyTest, AnEntryFreedByItsDeviceMayBeAttachedAgain) {
  // Declared outside the block so that the register outlives the first space. Being attached must
  // end with the device that held it and must not mark the entry for good.
  IntField reg = IIntField::create("R");
  {
    MMIODev first = IMMIODev::create("first", 0x100);
    first->addAtAddress(reg, 0);
  }
  MMIODev second = IMMIODev::create("second", 0x100);
  EXPECT_NO_THROW(second->addAtAddress(reg, 0));
}

// Address texts: only strict dotted IPv4 addresses are accepted.
struct IpCase {
  const char* name;
  const char* ip;
  bool valid;
};

class IpAddressText : public ::testing::TestWithParam<IpCase> {};

TEST_P(IpAddressText, IsAcceptedOnlyAsDottedIPv4) {
  if (GetParam().valid) {
    // The pointer is compared in the same expression that creates the device, so it need not
    // outlive that temporary.
    EXPECT_STREQ(GetParam().ip, INetIODev::create("udp", GetParam().ip)->getIpAddressString());
    return;
  }
  const std::string text =
      errorText<InvalidArgError>([&] { INetIODev::create("udp", GetParam().ip); });
  // The refused text must appear in quotes, which keeps leading or trailing spaces and the empty
  // text visible in the message.
  EXPECT_NE(std::string::npos, text.find(std::string("\"") + GetParam().ip + "\"")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Building, IpAddressText,
    ::testing::Values(
        IpCase{"Loopback", "127.0.0.1", true}, IpCase{"Private", "10.1.2.3", true},
        IpCase{"Broadcast", "255.255.255.255", true}, IpCase{"Empty", "", false},
        IpCase{"OctetTooLarge", "999.1.1.1", false}, IpCase{"ThreeOctets", "10.0.0", false},
        IpCase{"FiveOctets", "1.2.3.4.5", false}, IpCase{"TrailingText", "10.0.0.1x", false},
        IpCase{"TrailingSpace", "10.0.0.1 ", false}, IpCase{"LeadingSpace", " 10.0.0.1", false},
        IpCase{"HostName", "localhost", false}, IpCase{"IPv6", "::1", false},
        IpCase{"WithPort", "127.0.0.1:8192", false}),
    RowName());

TEST(FactoryArguments, NullAndMalformedNamesAreInvalid) {
  EXPECT_THROW(INetIODev::create("udp", nullptr), InvalidArgError);
  EXPECT_THROW(INetIODev::create(nullptr, "127.0.0.1"), InvalidArgError);
  EXPECT_THROW(IMMIODev::create("", 0x100), InvalidArgError);
  // A slash separates names in a lookup, so an entry whose name contained one could not be found
  // again.
  EXPECT_THROW(IMMIODev::create("a/b", 0x100), InvalidArgError);
  EXPECT_THROW(IMMIODev::create("m", 0), InvalidArgError);
  // LE is 12 and BE is 21, so 7 is a value that only a cast can produce, and the factory has to
  // check for it.
  EXPECT_THROW(IMMIODev::create("m", 0x100, static_cast<ByteOrder>(7)), InvalidArgError);
  EXPECT_THROW(IIntField::create(nullptr), InvalidArgError);
  EXPECT_THROW(IAxiMicronN25Q::create(nullptr), InvalidArgError);
  EXPECT_THROW(IAxiMicronN25Q::create("p/q"), InvalidArgError);
}

// Integer fields: the accepted shapes and their sizes in bytes.
struct IntFieldCase {
  const char* name;
  uint64_t sizeBits;
  int lsBit;
  unsigned wordSwap;
  uint64_t size;  // 0: invalid
};

class IntFieldShape : public ::testing::TestWithParam<IntFieldCase> {};

TEST_P(IntFieldShape, IsValidatedAndSized) {
  const IntFieldCase& c = GetParam();
  // A size of 0 marks the rows that must be refused, which works because a valid field takes at
  // least one byte.
  if (c.size == 0) {
    EXPECT_THROW(IIntField::create("F", c.sizeBits, false, c.lsBit, IIntField::RW, c.wordSwap),
                 InvalidArgError);
    return;
  }
  // Signed and read-only are the opposite of the defaults, so the getters below cannot pass by
  // returning default values.
  IntField f = IIntField::create("F", c.sizeBits, true, c.lsBit, IIntField::RO, c.wordSwap);
  // The size is the number of bytes touched, (lsBit + sizeBits) / 8 rounded up. A field of 8 bits
  // at bit 1 covers 9 bits and takes 2 bytes; 64 bits at bit 7 make 71 and take 9.
  EXPECT_EQ(c.size, f->getSize());
  EXPECT_EQ(c.sizeBits, f->getSizeBits());
  EXPECT_EQ(c.lsBit, f->getLsBit());
  EXPECT_TRUE(f->isSigned());
  EXPECT_EQ(IIntField::RO, f->getMode());
}

// The accepted rows reach the limits of 1 and 64 bits and of bit offsets 0 and 7. The refused ones
// lie just outside, at 0 and 65 bits and at offsets -1 and 8.
INSTANTIATE_TEST_SUITE_P(
    Building, IntFieldShape,
    ::testing::Values(IntFieldCase{"Default32", 32, 0, 0, 4}, IntFieldCase{"OneBit", 1, 0, 0, 1},
                      IntFieldCase{"ByteAtBit1", 8, 1, 0, 2}, IntFieldCase{"Nibble", 4, 4, 0, 1},
                      IntFieldCase{"Twelve", 12, 4, 0, 2}, IntFieldCase{"SixtyFour", 64, 0, 0, 8},
                      IntFieldCase{"SixtyFourAtBit7", 64, 7, 0, 9},
                      IntFieldCase{"ZeroBits", 0, 0, 0, 0},
                      IntFieldCase{"SixtyFiveBits", 65, 0, 0, 0},
                      IntFieldCase{"NegativeLsBit", 8, -1, 0, 0},
                      IntFieldCase{"LsBit8", 8, 8, 0, 0}, IntFieldCase{"WordSwap", 32, 0, 4, 0}),
    RowName());

TEST(FactoryArguments, InterfaceConstantsHaveTheirValuesAndStorage) {
  // EXPECT_EQ binds its arguments to references, so these need out-of-class definitions.
  EXPECT_EQ(~0ULL, IMMIODev::STRIDE_AUTO);
  // A placement that names no stride therefore packs its elements at their own size.
  EXPECT_EQ(IMMIODev::STRIDE_AUTO, IMMIODev::DFLT_STRIDE);
  // The default means "not set", so a space created without an order takes the one from above
  // instead of forcing LE on what it contains.
  EXPECT_EQ(UNKNOWN, IMMIODev::DFLT_BYTE_ORDER);
  EXPECT_EQ(1u, IDev::DFLT_NELMS);
  EXPECT_EQ(32u, IIntField::DFLT_SIZE_BITS);
  EXPECT_FALSE(IIntField::DFLT_IS_SIGNED);
  EXPECT_EQ(0, IIntField::DFLT_LS_BIT);
  EXPECT_EQ(IIntField::RW, IIntField::DFLT_MODE);
  EXPECT_EQ(0u, IIntField::DFLT_WORD_SWAP);
  EXPECT_EQ(0x200u, velk::n25q::WINDOW_SIZE);
  EXPECT_EQ(64u, IEEProm::WORDS_PER_BLOCK);
  // The casts compare plain numbers, which ties down the values themselves and not just the names.
  EXPECT_EQ(12, static_cast<int>(LE));
  EXPECT_EQ(21, static_cast<int>(BE));
  EXPECT_EQ(3, static_cast<int>(IIntField::RW));
  EXPECT_EQ(2, static_cast<int>(IProtoStackBuilder::TBQ_UDP_V2));
}

TEST(ProtoStack, DefaultsAndValidation) {
  ProtoStackBuilder b = IProtoStackBuilder::create();
  EXPECT_EQ(IProtoStackBuilder::TBQ_UDP_V2, b->getTBQVersion());
  EXPECT_EQ(8192u, b->getUdpPort());
  // Compared with the process defaults and not with fixed numbers, since a new builder is expected
  // to start from those.
  EXPECT_EQ(velk::getLinkDefaults().timeoutUs, b->getTimeoutUs());
  EXPECT_EQ(velk::getLinkDefaults().retries, b->getRetryCount());
  b->setUdpPort(65535);
  b->setTimeoutUs(1234);
  // Zero retries is a valid setting, unlike a time-out of 0, which is refused further down.
  b->setRetryCount(0);
  EXPECT_EQ(65535u, b->getUdpPort());
  EXPECT_EQ(1234u, b->getTimeoutUs());
  EXPECT_EQ(0u, b->getRetryCount());
  // 0 and 65536 are the nearest values on either side of the usable port range, 1 to 65535; the
  // upper end was accepted above.
  EXPECT_THROW(b->setUdpPort(0), InvalidArgError);
  EXPECT_THROW(b->setUdpPort(65536), InvalidArgError);
  EXPECT_THROW(b->setTimeoutUs(0), InvalidArgError);
  // The value 0 is refused by the setter itself. TBQ_UDP_NONE, V1 and V3 pass the setter and are
  // refused by addAtStack, as OtherVersion shows.
  EXPECT_THROW(b->setTBQVersion(static_cast<IProtoStackBuilder::TBQProtocolVersion>(0)),
               InvalidArgError);
  // A refused value must leave the previous one in place, so the port is still the last one
  // accepted.
  EXPECT_EQ(65535u, b->getUdpPort());
}

TEST(ProtoStack, ProcessDefaultsAreHalfASecondAndFiveRetries) {
  const velk::LinkDefaults d = velk::getLinkDefaults();
  // These settings are shared by the whole process, so a test that changes them has to restore
  // them or this one depends on the order of execution.
  EXPECT_EQ(500000u, d.timeoutUs);
  EXPECT_EQ(5u, d.retries);
  velk::LinkDefaults zero = {0, 1};
  EXPECT_THROW(velk::setLinkDefaults(zero), InvalidArgError);
}

class OtherVersion : public ::testing::TestWithParam<IProtoStackBuilder::TBQProtocolVersion> {};

TEST_P(OtherVersion, IsRefusedWhenTheStackIsUsed) {
  NetIODev udp = INetIODev::create("udp", freshBoardIp().c_str());
  ProtoStackBuilder b = IProtoStackBuilder::create();
  // Setting an unsupported version succeeds. The error comes only when the stack is attached to a
  // device.
  b->setTBQVersion(GetParam());
  const std::string text =
      errorText<ConfigurationError>([&] { udp->addAtStack(IMMIODev::create("mmio", 0x1000), b); });
  EXPECT_NE(std::string::npos, text.find("only TBQ version 2")) << text;
  // The version has to be checked before the space is added, so a failed attach leaves the network
  // device without children.
  EXPECT_EQ(0u, udp->getNumChildren());
}

INSTANTIATE_TEST_SUITE_P(Building, OtherVersion,
                         ::testing::Values(IProtoStackBuilder::TBQ_UDP_NONE,
                                           IProtoStackBuilder::TBQ_UDP_V1,
                                           IProtoStackBuilder::TBQ_UDP_V3));

}  // namespace
}  // namespace ombrel_test
