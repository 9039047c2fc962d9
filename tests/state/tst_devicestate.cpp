/*
 * Tests the client-side model of the device's states from the bottom up: the typed value holder,
 * the property table of one state, the manager with its delegates and time stamps, and the
 * decoding of synchronisation messages. Manager tests work on a global instance that is replaced
 * around each test, and register Recorder delegates that write one text line per callback into a
 * shared log. The checks then compare that log with the expected lines, so both the content and
 * the order of callbacks count. Message tests write the bytes as hex text, pass them through
 * sync() to doSyncFromStream, and look at the log, the stamps and the stored properties. The
 * recorders are locals, so they are removed from the manager at the end of the test that added
 * them.
 */
#include "DeviceStateManager.h"
#include "IMediaTransport.h"
#include "ObjectValue.h"
#include "dedoruzavpdu.h"
#include "statetestutil.h"
#include "testsupport.h"

#include <QBuffer>
#include <QImage>

using statetest::Recorder;
using statetest::text;
using testsupport::hex;

// Lets ObjectValue be a column type, which addColumn and QFETCH need in the equality test.
Q_DECLARE_METATYPE(ObjectValue)

namespace {

// Feeds one state-synchronisation body (what follows the 8-byte header) to the model.
bool sync(ClientDeviceStateManager& m, const QByteArray& body)
{
    // The stream reads straight from the byte array, so when the array ends, the stream ends.
    // Several rows of badSyncInput depend on that.
    QDataStream s(body);
    // QDataStream reads big-endian unless told otherwise, so the order has to be set before the
    // first read. The test bytes have the low byte first: 0A000000 must come out as 10.
    s.setByteOrder(IMediaTransport::SysByteOrder());
    return m.doSyncFromStream(s);
}

// The frame trailer of a state-synchronisation PDU: the body on the wire ends with it.
const char* const Trailer = "C8 FC 05 80";

// Use this for complete messages. Tests of cut-off input call hex() directly, because the four
// trailer bytes would otherwise be there to read as one more field.
QByteArray body(const char* fields)
{
    return hex(fields) + hex(Trailer);
}

} // namespace

// Qt Test runs each private slot as a test. A slot ending in _data supplies the rows for the slot
// of the same name, and init() and cleanup() run around each row, so rows don't see each other's
// model.
class TestDeviceState : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void objectValueBasics();
    void objectValueAssignment();
    void objectValueEquality_data();
    void objectValueEquality();
    void descriptors();

    void startValidity_data();
    void startValidity();
    void unsupportedPropertyIndex_data();
    void unsupportedPropertyIndex();
    void stateTypeAssignment();
    void stateCopyAndEquality();

    void newManager();
    void setStateSequence();
    void setPropertyNotifies();
    void delegateSlots();
    void timeStamps();
    void timeStampWrap();
    void outOfRangeStates();
    void resetAllState();
    void initAllStateKeepsCurrent();
    void instanceLifetime();

    void syncConversation();
    void badSyncInput_data();
    void badSyncInput();

private:
    // Borrowed from the global instance, not owned. It dangles after FreeInstance() until it is
    // fetched again.
    ClientDeviceStateManager* m = nullptr;
    // Shared by all recorders of a test, so the order of callbacks between two delegates can be
    // checked as well.
    QStringList log;
};

void TestDeviceState::init()
{
    // Freeing first guarantees a newly built model, even if an instance already exists at this
    // point.
    ClientDeviceStateManager::FreeInstance();
    m = ClientDeviceStateManager::GetInstance();
    log.clear();
}

void TestDeviceState::cleanup()
{
    ClientDeviceStateManager::FreeInstance();
    m = nullptr;
}

// ---------------------------------------------------------------------------
// ObjectValue

void TestDeviceState::objectValueBasics()
{
    // A null holder has no typed value, so asking it for a pointer gives nullptr instead of an
    // address.
    ObjectValue null;
    QVERIFY(null.isNull());
    QVERIFY(null.ptr<int>() == nullptr);

    ObjectValue s(QStringLiteral("abc"));
    QVERIFY(!s.isNull());
    QCOMPARE(s.data<QString>(), QStringLiteral("abc"));
    QVERIFY(s.isType<QString>());

    ObjectValue copy(s);
    QCOMPARE(copy.data<QString>(), QStringLiteral("abc"));
    QVERIFY(copy.ptr<QString>() != s.ptr<QString>()); // its own copy
    // data() gives a reference to the stored value, so this writes into the copy. The original
    // must still read "abc" afterwards.
    copy.data<QString>() = QStringLiteral("x");
    QCOMPARE(s.data<QString>(), QStringLiteral("abc"));

    copy.setNull();
    QVERIFY(copy.isNull());
    // Clearing removes the type along with the value; a null holder does not remember what it
    // held.
    QVERIFY(copy.typeDescriptor() == nullptr);
}

void TestDeviceState::objectValueAssignment()
{
    // Same type: assigned in place.
    ObjectValue v(5);
    // The address of the stored int is the evidence: if assignment destroyed and recreated the
    // value, the pointer could change.
    int* before = v.ptr<int>();
    v = 7;
    QCOMPARE(v.ptr<int>(), before);
    QCOMPARE(v.data<int>(), 7);

    // Another type replaces the value and the descriptor.
    ObjectValue s(QStringLiteral("name"));
    s = 3;
    QVERIFY(s.isType<int>());
    // Naming the template argument selects the comparison with a plain int.
    QVERIFY(s.operator==<int>(3));
    QVERIFY(s != QStringLiteral("name"));

    // From another ObjectValue: in place for the same type, a copy otherwise, null makes null.
    ObjectValue target(1);
    // The same address check as above, now with another ObjectValue as the source. 1 becomes 9 in
    // the same slot, then the double 2.5 forces a change of type.
    int* slot = target.ptr<int>();
    target = ObjectValue(9);
    QCOMPARE(target.ptr<int>(), slot);
    QCOMPARE(target.data<int>(), 9);
    target = ObjectValue(2.5);
    QVERIFY(target.isType<double>());
    QCOMPARE(target.data<double>(), 2.5);
    target = ObjectValue();
    QVERIFY(target.isNull());

    // Self-assignment and assigning a value that lives inside the target.
    ObjectValue self(QStringLiteral("keep"));
    self = self;
    QCOMPARE(self.data<QString>(), QStringLiteral("keep"));
    ObjectValue inner(QStringLiteral("inner"));
    // The right side is a reference into the target itself. An assignment that destroyed the old
    // value before reading the new one would read freed memory here.
    inner = inner.data<QString>();
    QCOMPARE(inner.data<QString>(), QStringLiteral("inner"));
}

void TestDeviceState::objectValueEquality_data()
{
    QTest::addColumn<ObjectValue>("a");
    QTest::addColumn<ObjectValue>("b");
    QTest::addColumn<bool>("equal");

    // Images of equal size and format, so that only the pixels can tell red from blue. The equal
    // row uses red.copy(), which has its own pixel buffer, so equality has to come from the
    // content and not from shared data.
    QImage red(2, 2, QImage::Format_RGB32);
    red.fill(Qt::red);
    QImage blue(2, 2, QImage::Format_RGB32);
    blue.fill(Qt::blue);

    QTest::newRow("null null") << ObjectValue() << ObjectValue() << true;
    QTest::newRow("null int 0") << ObjectValue() << ObjectValue(0) << false;
    QTest::newRow("int 0 null") << ObjectValue(0) << ObjectValue() << false;
    QTest::newRow("int 1 int 1") << ObjectValue(1) << ObjectValue(1) << true;
    QTest::newRow("int 1 int 2") << ObjectValue(1) << ObjectValue(2) << false;
    // The type is part of equality: the number 1 is the same in both, yet int and unsigned int
    // differ. setPropertyNotifies relies on this when an int replaces an unsigned int.
    QTest::newRow("int 1 uint 1") << ObjectValue(1) << ObjectValue(1u) << false;
    QTest::newRow("uint uint") << ObjectValue(600u) << ObjectValue(600u) << true;
    QTest::newRow("double") << ObjectValue(0.5) << ObjectValue(0.5) << true;
    QTest::newRow("string") << ObjectValue(QStringLiteral("a")) << ObjectValue(QStringLiteral("a")) << true;
    QTest::newRow("string differs") << ObjectValue(QStringLiteral("a")) << ObjectValue(QStringLiteral("b")) << false;
    QTest::newRow("string int") << ObjectValue(QString()) << ObjectValue(0) << false;
    QTest::newRow("image") << ObjectValue(red) << ObjectValue(red.copy()) << true;
    QTest::newRow("image differs") << ObjectValue(red) << ObjectValue(blue) << false;
}

void TestDeviceState::objectValueEquality()
{
    QFETCH(ObjectValue, a);
    QFETCH(ObjectValue, b);
    QFETCH(bool, equal);
    QCOMPARE(a == b, equal);
    // Checked separately so that the two operators stay exact opposites, also for null and for
    // mixed types.
    QCOMPARE(a != b, !equal);
}

void TestDeviceState::descriptors()
{
    // There is one descriptor per type and repeated calls return the same pointer, so descriptors
    // can be compared by address.
    const DestructorBase* i1 = getDestructorFnInstance<int>();
    QCOMPARE(getDestructorFnInstance<int>(), i1);
    QVERIFY(getDestructorFnInstance<unsigned int>() != i1);
    QCOMPARE(QByteArray(i1->getTypeName()), QByteArray(typeid(int).name()));
    QVERIFY(i1->isTypeOf(typeid(int).name()));
    // A null name matches no type and must not be read as a string.
    QVERIFY(!i1->isTypeOf(nullptr));
    QVERIFY(!i1->isTypeOf(typeid(unsigned int).name()));

    // The descriptor creates, compares, assigns and destroys values of its type.
    int a = 4;
    int b = 4;
    void* slot = nullptr;
    // Fills the slot with a separate int holding 4. The slot then owns it until doDestroy, so a
    // and b can change freely.
    i1->createWithValue(slot, &a);
    QVERIFY(slot != &a);
    QVERIFY(i1->compare(slot, &b));
    b = 8;
    // Overwrites the value already in the slot, so the slot must have been filled by
    // createWithValue before.
    i1->setValue(slot, &b);
    QCOMPARE(*DestructorFn<int>::convert(slot), 8);
    // Must come after the last read of the slot, since the value is gone from here on.
    i1->doDestroy(slot);

    QVERIFY(ObjectValue(1).isTypeOf(i1));
    // A null holder matches no descriptor, and in the next line a null descriptor matches no
    // holder.
    QVERIFY(!ObjectValue().isTypeOf(i1));
    QVERIFY(!ObjectValue(1).isTypeOf(nullptr));
}

// ---------------------------------------------------------------------------
// DeviceStateBase

void TestDeviceState::startValidity_data()
{
    QTest::addColumn<int>("state");
    // The numbers are property indexes. A new video state has 1 to 5 valid, a new image state 6,
    // 7, 8 and 13, and the other states listed here have none.
    QTest::addColumn<QList<int>>("valid");
    QTest::newRow("none") << int(ST_NONE) << QList<int>{};
    QTest::newRow("video") << int(ST_Video) << QList<int>{1, 2, 3, 4, 5};
    QTest::newRow("image") << int(ST_Image) << QList<int>{6, 7, 8, 13};
    QTest::newRow("freeze") << int(ST_Freeze) << QList<int>{};
    QTest::newRow("video play") << int(ST_VideoPlay) << QList<int>{};
    QTest::newRow("ready") << int(ST_Ready) << QList<int>{};
}

void TestDeviceState::startValidity()
{
    QFETCH(int, state);
    QFETCH(QList<int>, valid);
    DeviceStateBase s{StateType(state)};
    QCOMPARE(int(s.getStateType()), state);
    // Starts at 0 to include PT_NONE, which is not valid in any of these states. Properties that
    // are not valid still exist and read as int 0.
    for (int p = 0; p < PropertyTypeCount; ++p) {
        QCOMPARE(s.IsValidProperty(p), valid.contains(p));
        QVERIFY(s.GetProperty(p) == 0);
    }
}

void TestDeviceState::unsupportedPropertyIndex_data()
{
    QTest::addColumn<int>("property");
    QTest::newRow("none") << 0;
    QTest::newRow("negative") << -1;
    // The first index past the end: real properties run from 1 to 21, and 0 is the PT_NONE slot.
    QTest::newRow("22") << 22;
    QTest::newRow("large") << 1000000;
    // The lowest int. Used directly as an index, it would point far before the table.
    QTest::newRow("int min") << int(0x80000000);
}

void TestDeviceState::unsupportedPropertyIndex()
{
    QFETCH(int, property);
    DeviceStateBase s(ST_Video);
    QVERIFY(!DeviceStateBase::IsSupportProperty(property));
    // Unsupported indexes are mapped to 0, which is why the write below ends in the PT_NONE slot
    // instead of outside the table.
    QCOMPARE(DeviceStateBase::GetSupportProperty(property), 0);
    s[property] = 42;
    QVERIFY(s[PT_NONE] == 42); // the PT_NONE slot takes it
    QVERIFY(s.GetProperty(property) == 42);
    // Values for a bad index are caught by slot 0, but validity is not: the request is ignored and
    // the slot stays invalid.
    s.SetValidProperty(property, true);
    QVERIFY(!s.IsValidProperty(property));
    // Starts at 1 because slot 0 now holds 42. No real property may have been touched by the
    // redirected write.
    for (int p = 1; p < PropertyTypeCount; ++p)
        QVERIFY(s[p] == 0);
}

void TestDeviceState::stateTypeAssignment()
{
    DeviceStateBase s(ST_Video);
    s[PT_Mirror] = 1;
    s = ST_Video; // same type: properties kept
    QVERIFY(s[PT_Mirror] == 1);
    s = ST_Image; // another type: start values of that type
    QVERIFY(s[PT_Mirror] == 0);
    QVERIFY(!s.IsValidProperty(PT_Mirror));
    QVERIFY(s.IsValidProperty(PT_ImageData));
    QVERIFY(s != ST_Video);
    QVERIFY(s == ST_Image);

    // Takes the plain number; 3 is ST_Freeze. A state built as ST_Freeze has no valid properties,
    // so the validity found below can only be left over from ST_Image.
    s.setStateType(3);
    QCOMPARE(s.getStateType(), ST_Freeze);
    QVERIFY(s.IsValidProperty(PT_ImageData)); // setStateType changes the type only
}

void TestDeviceState::stateCopyAndEquality()
{
    DeviceStateBase a(ST_Video);
    a[PT_OpticalZoom] = 3;
    a[PT_PenWidth] = 9; // not valid: ignored by ==
    DeviceStateBase b(ST_Video);
    b[PT_OpticalZoom] = 3;
    QVERIFY(a == b);
    b[PT_OpticalZoom] = 4;
    QVERIFY(!(a == b));
    // Assignment copies the invalid slots too, so the 9 in PT_PenWidth arrives although == did not
    // look at it.
    b = a;
    QVERIFY(a == b);
    QVERIFY(b[PT_PenWidth] == 9);
    // Both objects hold 9 in PT_PenWidth, so only the difference in validity can make them unequal
    // now.
    b.SetValidProperty(PT_PenWidth, true);
    QVERIFY(!(a == b));
    DeviceStateBase c(a);
    QVERIFY(c == a);
    QVERIFY(!(DeviceStateBase(ST_Image) == DeviceStateBase(ST_Video)));
}

// ---------------------------------------------------------------------------
// ClientDeviceStateManager

void TestDeviceState::newManager()
{
    // A new manager has no current state. One appears through SetState or a snapshot message.
    QCOMPARE(m->CurrentStateType(), ST_NONE);
    QVERIFY(!m->didTimeStampSynced());
    QCOMPARE(m->clientTimeStamp(), 0u);
    QVERIFY((*m)[ST_Video][PT_Mirror] == 0);
    QVERIFY((*m)[ST_Video].IsValidProperty(PT_Mirror));
    QVERIFY((*m)[ST_Video][PT_ImageData] == 0);
    QVERIFY(!(*m)[ST_Video].IsValidProperty(PT_ImageData));
    // Each state object sits at the index of its own type number. Indexing by a state number from
    // a message depends on this.
    for (unsigned s = 1; s < StateTypeCount; ++s)
        QCOMPARE(unsigned((*m)[int(s)].getStateType()), s);
    QCOMPARE(QByteArray(stateTypeName(ST_Ready)), QByteArray("ST_Ready"));
    QCOMPARE(QByteArray(propertyTypeName(PT_FilmLength)), QByteArray("PT_FilmLength"));
    // 12 is the first number past the last state, ST_Ready being among the known ones. Numbers
    // without a name give "unknown" instead of reading past a table.
    QCOMPARE(QByteArray(stateTypeName(12)), QByteArray("unknown"));
    QCOMPARE(QByteArray(propertyTypeName(-1)), QByteArray("unknown"));
}

void TestDeviceState::setStateSequence()
{
    // A recorder's name becomes the prefix before the colon in its log lines; without a name the
    // lines start with the event.
    Recorder r(QString(), &log);
    QVERIFY(m->AddDelegate(&r));

    m->SetState(ST_Image, true);
    QCOMPARE(log, QStringList{"Changed old=ST_NONE cur=ST_Image"});
    // Indexing with ST_NONE means the current state: it returns the same object as the explicit
    // index, not a copy.
    QVERIFY(&(*m)[ST_NONE] == &(*m)[ST_Image]);

    // Choosing the state that is already current is not a change, so the log stays at one line.
    m->SetState(ST_Image, true);
    QCOMPARE(log.size(), 1);

    (*m)[ST_Image][PT_ImageChanged] = 1;
    (*m)[ST_Image][PT_ImageFileName] = QStringLiteral("a.jpg");
    (*m)[ST_Image][PT_ImageData] = QImage(4, 4, QImage::Format_RGB32);
    (*m)[ST_Image][PT_ImageRotation] = 90;
    // Leaving ST_Image clears the four image properties set above. The log shows only the state
    // change, so delegates get no property callback for the clearing.
    m->SetState(ST_Video, true);
    QCOMPARE(log, (QStringList{"Changed old=ST_NONE cur=ST_Image", "Changed old=ST_Image cur=ST_Video"}));
    // text() includes the type, so this also proves that the string and the image were replaced by
    // an int 0 and not by empty values of their own type.
    for (PropertyType p : {PT_ImageChanged, PT_ImageFileName, PT_ImageData, PT_ImageRotation})
        QCOMPARE(text((*m)[ST_Image][p]), QStringLiteral("int:0"));

    // Without notify the change happens silently.
    m->SetState(ST_Freeze, false);
    QCOMPARE(m->CurrentStateType(), ST_Freeze);
    QCOMPARE(log.size(), 2);
    m->RemoveDelegate(&r);
}

void TestDeviceState::setPropertyNotifies()
{
    Recorder r(QString(), &log);
    m->AddDelegate(&r);

    m->SetProperty(ST_Video, PT_Mirror, 0, true); // equal: nothing
    QVERIFY(log.isEmpty());
    m->SetProperty(ST_VideoPlay, PT_Volume, 1u, true);
    m->SetProperty(ST_VideoPlay, PT_Volume, 1, true); // int over unsigned int is a change
    // The value already stored, so nothing changes here, and notify is off as well.
    m->SetProperty(ST_VideoPlay, PT_Volume, 1, false);
    m->SetProperty(PT_Mirror, 1, true); // no current state: nothing
    // Silent, to keep the log to property lines. The overload without a state writes to the
    // current one, which now exists.
    m->SetState(ST_Video, false);
    m->SetProperty(PT_Mirror, 1, true);
    QCOMPARE(log, (QStringList{
                      "Property ST_VideoPlay PT_Volume old=int:0 new=uint:1",
                      "Property ST_VideoPlay PT_Volume old=uint:1 new=int:1",
                      "Property ST_Video PT_Mirror old=int:0 new=int:1",
                  }));
    QVERIFY(!(*m)[ST_VideoPlay].IsValidProperty(PT_Volume)); // validity untouched
    m->RemoveDelegate(&r);
}

void TestDeviceState::delegateSlots()
{
    // One recorder more than the manager has room for: five fit, the sixth is refused until a slot
    // is free.
    Recorder r[6] = {{"0", &log}, {"1", &log}, {"2", &log}, {"3", &log}, {"4", &log}, {"5", &log}};
    for (int i = 0; i < 5; ++i)
        QVERIFY(m->AddDelegate(&r[i]));
    QVERIFY(m->AddDelegate(&r[2])); // already there
    QVERIFY(!m->AddDelegate(&r[5]));
    QVERIFY(!m->AddDelegate(nullptr));
    QVERIFY(m->RemoveDelegate(&r[1]));
    QVERIFY(!m->RemoveDelegate(&r[1]));
    QVERIFY(m->AddDelegate(&r[5])); // takes the freed slot 1
    m->SetState(ST_Video, true);
    // Callbacks follow slot order, not the order of registration. Recorder 5 was added last but is
    // called second, because it sits in slot 1.
    QCOMPARE(log, (QStringList{"0:Changed old=ST_NONE cur=ST_Video", "5:Changed old=ST_NONE cur=ST_Video",
                               "2:Changed old=ST_NONE cur=ST_Video", "3:Changed old=ST_NONE cur=ST_Video",
                               "4:Changed old=ST_NONE cur=ST_Video"}));
    // Covers all six, including recorder 1, which is no longer registered; removing it just
    // returns false.
    for (Recorder& d : r)
        m->RemoveDelegate(&d);
}

void TestDeviceState::timeStamps()
{
    Recorder r(QString(), &log);
    m->AddDelegate(&r);
    // Sets the starting point and marks the model synchronised. The next stamp due is then 6.
    m->setTimeStamp(5);
    QVERIFY(m->didTimeStampSynced());
    QVERIFY(m->doSyncTimeStamp(6, true, true));
    QCOMPARE(m->clientTimeStamp(), 6u);
    QCOMPARE(m->deviceTimeStamp(), 6u);
    // After 6 the client expects 7, so 8 is a gap: the delegates are told once and both stamps go
    // back to 0.
    QVERIFY(!m->doSyncTimeStamp(8, true, true));
    QCOMPARE(log, QStringList{"NotSynced"});
    QCOMPARE(m->clientTimeStamp(), 0u);
    QCOMPARE(m->deviceTimeStamp(), 0u);
    // The reset client stamp is 0, but 1 is not accepted as its successor. Stamp 0 means
    // unsynchronised, and in that state stamps fail without a further callback.
    QVERIFY(!m->doSyncTimeStamp(1, true, true));
    QVERIFY(!m->doSyncTimeStamp(0, true, true));
    QCOMPARE(log.size(), 1);

    // Without reset the stamps stay where the gap left them.
    m->setTimeStamp(3);
    // The client moves from 3 to 4 and the device stamp becomes 9. With both flags off, the
    // mismatch is only reported by the return value.
    QVERIFY(!m->doSyncTimeStamp(9, false, false));
    QCOMPARE(m->clientTimeStamp(), 4u);
    QCOMPARE(m->deviceTimeStamp(), 9u);
    QCOMPARE(log.size(), 1);
    m->RemoveDelegate(&r);
}

void TestDeviceState::timeStampWrap()
{
    // Adding 1 to the largest stamp gives 0, which is reserved for unsynchronised. The count skips
    // it, so 1 is the valid successor and 0 is not.
    m->setTimeStamp(0xFFFFFFFFu);
    QVERIFY(!m->doSyncTimeStamp(0, false, false));
    // Set again because the failed call above has already moved the client stamp on.
    m->setTimeStamp(0xFFFFFFFFu);
    QVERIFY(m->doSyncTimeStamp(1, false, false));
    QCOMPARE(m->clientTimeStamp(), 1u);
    m->resetTimeStamp();
    // 0 plus 0 is still 0, so the skip turns it into 1. Two lines below, 1 plus 0xFFFFFFFF wraps
    // to 0 and ends at 1 too.
    m->addTimeStamp(0);
    QCOMPARE(m->clientTimeStamp(), 1u);
    m->addTimeStamp(0xFFFFFFFFu);
    QCOMPARE(m->clientTimeStamp(), 1u); // 0 is skipped
}

void TestDeviceState::outOfRangeStates()
{
    Recorder r(QString(), &log);
    m->AddDelegate(&r);
    m->SetState(StateType(12), true);
    m->SetState(StateType(0xFFFFFFFFu), true);
    QCOMPARE(m->CurrentStateType(), ST_NONE);
    m->SetProperty(StateType(12), PT_Mirror, 1, true);
    // The manager drops a bad property number altogether. It does not redirect it to the PT_NONE
    // slot as indexing a DeviceStateBase does, which the check of that slot below confirms.
    m->SetProperty(ST_Video, PropertyType(22), 1, true);
    m->SetProperty(ST_Video, PropertyType(-5), 1, true);
    QVERIFY(log.isEmpty());
    QVERIFY((*m)[ST_Video][PT_NONE] == 0);

    // No current state, or no such state: a detached object, never one of the model's.
    DeviceStateBase& detached = (*m)[ST_NONE];
    // One shared fallback object serves all these lookups, so callers always get a usable
    // reference without reaching a real state by mistake.
    QCOMPARE(detached.getStateType(), ST_NONE);
    QVERIFY(&(*m)[12] == &detached);
    QVERIFY(&(*m)[-1] == &detached);
    for (unsigned s = 1; s < StateTypeCount; ++s)
        QVERIFY(&(*m)[int(s)] != &detached);
    m->RemoveDelegate(&r);
}

void TestDeviceState::resetAllState()
{
    Recorder r(QString(), &log);
    m->AddDelegate(&r);
    m->SetState(ST_Image, false);
    (*m)[ST_Image][PT_ImageChanged] = 1;
    (*m)[ST_Video][PT_Mirror] = 1;
    (*m)[ST_Video].SetValidProperty(PT_PenWidth, true);
    m->setTimeStamp(8);
    m->resetAllState(true);
    QCOMPARE(log, QStringList{"Changed old=ST_Image cur=ST_NONE"});
    QCOMPARE(m->CurrentStateType(), ST_NONE);
    QCOMPARE(m->clientTimeStamp(), 0u);
    QVERIFY((*m)[ST_Video][PT_Mirror] == 0);
    QVERIFY(!(*m)[ST_Video].IsValidProperty(PT_PenWidth));
    m->resetAllState(true); // nothing current: no callback
    QCOMPARE(log.size(), 1);
    m->RemoveDelegate(&r);
}

void TestDeviceState::initAllStateKeepsCurrent()
{
    // A current state has to exist first, to show that InitAllState renews the property values but
    // does not deselect it.
    m->SetState(ST_Split, false);
    (*m)[ST_Split][PT_PenColor] = 5;
    m->InitAllState();
    QCOMPARE(m->CurrentStateType(), ST_Split);
    // The current state must still lead to the model's own object after the renewal, not to an old
    // one or the detached fallback.
    QVERIFY(&(*m)[ST_NONE] == &(*m)[ST_Split]);
    QVERIFY((*m)[ST_NONE][PT_PenColor] == 0);
}

void TestDeviceState::instanceLifetime()
{
    QCOMPARE(mpDeviceStateManager, m);
    QCOMPARE(&ClientDeviceStateManager::GetInstanceRef(), m);
    {
        // Destroyed at the end of the block. Neither its constructor nor its destructor may touch
        // the global pointer.
        ClientDeviceStateManager own; // a source's private model leaves the global alone
    }
    QCOMPARE(mpDeviceStateManager, m);
    ClientDeviceStateManager::FreeInstance();
    QVERIFY(mpDeviceStateManager == nullptr);
    // The old pointer died with the instance, so m is fetched again before anything uses it.
    m = ClientDeviceStateManager::GetInstance();
    QVERIFY(m != nullptr);
    QCOMPARE(mpDeviceStateManager, m);
}

// ---------------------------------------------------------------------------
// Synchronisation

void TestDeviceState::syncConversation()
{
    // Two named delegates, to show that each event reaches both, in slot order, before the next
    // event is sent.
    Recorder first("a", &log);
    Recorder second("b", &log);
    m->AddDelegate(&first);
    m->AddDelegate(&second);
    // Must exist before the first message, since the checks below search it for lines logged
    // during decoding.
    testsupport::LogCapture capture;
    // Returns the events since the last call and empties the log, so each step compares only its
    // own callbacks.
    auto take = [this] {
        QStringList events = log;
        log.clear();
        return events;
    };

    // Snapshot: stamp 10, current ST_Video, items (1, 4, 1) and (2, 6, 90).
    QVERIFY(sync(*m, body("03000000 0A000000 01000000 02000000"
                          "01000000 04000000 01000000"
                          "02000000 06000000 5A000000")));
    // A snapshot fills in state and properties without announcing them one by one; delegates get a
    // single Synced and read the model themselves.
    QCOMPARE(take(), (QStringList{"a:Synced", "b:Synced"}));
    QCOMPARE(m->CurrentStateType(), ST_Video);
    QCOMPARE(text((*m)[ST_Video][PT_Mirror]), QStringLiteral("int:1"));
    QCOMPARE(text((*m)[ST_Image][PT_ImageRotation]), QStringLiteral("int:90"));
    QCOMPARE(m->clientTimeStamp(), 10u);
    // The snapshot sets just the client stamp. The model counts as synchronised only after the
    // answer to the notification request, so changes are not accepted in between.
    QCOMPARE(m->deviceTimeStamp(), 0u);
    QVERIFY(!m->didTimeStampSynced());
    QVERIFY(capture.contains(
        "CClientStateSyncPdu::DecodeCommand003 current state is ST_Video and property changed count is 2"));
    QVERIFY(capture.contains(
        "CClientStateSyncPdu::DecodeCommand003 ST_Image property PT_ImageRotation changed and value new is 90, old value is 0"));

    // Notification answer: flag 1, stamp 10.
    QVERIFY(sync(*m, body("02000000 01000000 0A000000")));
    // The state taken over silently from the snapshot is announced here, after both delegates have
    // heard NotifyEnabled.
    QCOMPARE(take(), (QStringList{"a:NotifyEnabled", "b:NotifyEnabled", "a:Changed old=ST_NONE cur=ST_Video",
                                  "b:Changed old=ST_NONE cur=ST_Video"}));
    QVERIFY(m->didTimeStampSynced());
    QCOMPARE(m->clientTimeStamp(), 10u);
    QVERIFY(capture.contains("CClientStateSyncPdu::DecodeCommand002 is successful!"));

    // Change 11 in ST_Video: A = (3, 1); B = (2, 7, 1) and (1, 5, 1). The B item of the
    // current state lands in the received current state and is applied with A.
    QVERIFY(sync(*m, body("01000000 0B000000 01000000"
                          "01000000 03000000 01000000"
                          "02000000 02000000 07000000 01000000 01000000 05000000 01000000")));
    // The ST_Image item comes first in list B but is reported last: changes of the current state
    // go before those of other states.
    QCOMPARE(take(), (QStringList{
                         "a:Property ST_Video PT_Negative old=int:0 new=int:1",
                         "b:Property ST_Video PT_Negative old=int:0 new=int:1",
                         "a:Property ST_Video PT_Monochrome old=int:0 new=int:1",
                         "b:Property ST_Video PT_Monochrome old=int:0 new=int:1",
                         "a:Property ST_Image PT_ImageChanged old=int:0 new=int:1",
                         "b:Property ST_Image PT_ImageChanged old=int:0 new=int:1",
                     }));
    QCOMPARE(m->clientTimeStamp(), 11u);
    QVERIFY(m->didTimeStampSynced());
    QVERIFY(capture.contains("doSyncFromStream command001 1"));
    QVERIFY(capture.contains("CClientStateSyncPdu::DecodeCommand001 currentState is:ST_Video"));
    QVERIFY(capture.contains("CClientStateSyncPdu::DecodeCommand001 current state property changed count is 1"));
    QVERIFY(capture.contains("CClientStateSyncPdu::DecodeCommand001 other state property changed count is 2"));
    QVERIFY(capture.contains(
        "CClientStateSyncPdu::DecodeCommand001 ST_Video property PT_Negative changed and new value is 1, old value is 0"));
    QVERIFY(capture.contains(
        "CClientStateSyncPdu::DecodeCommand001 ST_Image property PT_ImageChanged changed and value new is 1, old value is 0"));

    // Image file name, stamp 12.
    QVERIFY(sync(*m, body("04000000 00000000 0C000000 05000000 612E6A7067")));
    QCOMPARE(take(), (QStringList{"a:Property ST_Image PT_ImageFileName old=int:0 new=QString:a.jpg",
                                  "b:Property ST_Image PT_ImageFileName old=int:0 new=QString:a.jpg"}));
    QCOMPARE(m->clientTimeStamp(), 12u);

    // Change 13: the camera switches to ST_Image and turns the image by 180.
    QVERIFY(sync(*m, body("01000000 0D000000 02000000 01000000 06000000 B4000000 00000000")));
    // The state change is reported before the property, so a delegate already sees ST_Image as
    // current when the rotation of 180 (B4) arrives.
    QCOMPARE(take(), (QStringList{"a:Changed old=ST_Video cur=ST_Image", "b:Changed old=ST_Video cur=ST_Image",
                                  "a:Property ST_Image PT_ImageRotation old=int:90 new=int:180",
                                  "b:Property ST_Image PT_ImageRotation old=int:90 new=int:180"}));

    // Change 14: back to ST_Video; leaving image state drops the image properties silently.
    QVERIFY(sync(*m, body("01000000 0E000000 01000000 00000000 00000000")));
    QCOMPARE(take(), (QStringList{"a:Changed old=ST_Image cur=ST_Video", "b:Changed old=ST_Image cur=ST_Video"}));
    for (PropertyType p : {PT_ImageChanged, PT_ImageFileName, PT_ImageRotation, PT_ImageData})
        QCOMPARE(text((*m)[ST_Image][p]), QStringLiteral("int:0"));

    // A gap: stamp 16 where 15 was due. Nothing applied, both stamps reset.
    QVERIFY(sync(*m, body("01000000 10000000 02000000 01000000 06000000 5A000000 00000000")));
    QCOMPARE(take(), (QStringList{"a:NotSynced", "b:NotSynced"}));
    QCOMPARE(m->CurrentStateType(), ST_Video);
    QCOMPARE(text((*m)[ST_Image][PT_ImageRotation]), QStringLiteral("int:0"));
    QCOMPARE(m->clientTimeStamp(), 0u);
    QCOMPARE(m->deviceTimeStamp(), 0u);

    // Unsynchronised: changes and file names are dropped without any callback.
    QVERIFY(sync(*m, body("01000000 11000000 02000000 00000000 00000000")));
    QVERIFY(sync(*m, body("04000000 00000000 01000000 05000000 622E6A7067")));
    QCOMPARE(take(), QStringList{});
    QCOMPARE(m->CurrentStateType(), ST_Video);
    QCOMPARE(text((*m)[ST_Image][PT_ImageFileName]), QStringLiteral("int:0"));

    // A new snapshot makes ST_Image current without DeviceStateChanged; a negative answer drops it again.
    QVERIFY(sync(*m, body("03000000 1E000000 02000000 00000000")));
    QCOMPARE(take(), (QStringList{"a:Synced", "b:Synced"}));
    QCOMPARE(m->CurrentStateType(), ST_Image);
    QCOMPARE(m->clientTimeStamp(), 30u);
    // The stamp 30 matches the snapshot, so the flag of 0 alone makes this answer fail.
    QVERIFY(sync(*m, body("02000000 00000000 1E000000")));
    QCOMPARE(take(), (QStringList{"a:NotSynced", "b:NotSynced"}));
    QCOMPARE(m->clientTimeStamp(), 0u);
    QVERIFY(capture.contains("CClientStateSyncPdu::DecodeCommand002 is failed!"));

    // An answer with a flag but stamp 0 fails as well.
    QVERIFY(sync(*m, body("02000000 01000000 00000000")));
    QCOMPARE(take(), (QStringList{"a:NotSynced", "b:NotSynced"}));
    m->RemoveDelegate(&first);
    m->RemoveDelegate(&second);
}

void TestDeviceState::badSyncInput_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<bool>("synced"); // model synchronised at stamp 5 before the message
    QTest::addColumn<bool>("result");
    QTest::addColumn<QStringList>("events");
    // The text of PT_Negative in ST_Video after the message. Most rows aim at property 3 of state
    // 1, so it shows whether an item got through.
    QTest::addColumn<QString>("videoNegative");

    const QString zero = QStringLiteral("int:0");
    // This row and the next three are the ones that return false: without a known command number,
    // 1 to 4, nothing is decoded and no delegate is called.
    QTest::newRow("empty") << QByteArray() << true << false << QStringList{} << zero;
    QTest::newRow("command 0") << hex("00000000") << true << false << QStringList{} << zero;
    QTest::newRow("command 5") << body("05000000 06000000") << true << false << QStringList{} << zero;
    QTest::newRow("command huge") << body("FFFFFFFF") << true << false << QStringList{} << zero;

    // Counts the data cannot back: the whole items are taken, reading stops at the end.
    QTest::newRow("snapshot count huge") << hex("03000000 06000000 01000000 FFFFFFFF 01000000 03000000 07000000")
                                         << false << true << QStringList{"Synced"} << "int:7";
    // Two items are announced, but the second has only its state number. It is dropped and the
    // first one stays.
    QTest::newRow("snapshot count one short") << hex("03000000 06000000 01000000 02000000 01000000 03000000 07000000 01000000")
                                              << false << true << QStringList{"Synced"} << "int:7";
    // List A uses up all the data, so the count of list B can't be read either. The change is
    // still applied, because stamp 6 follows 5.
    QTest::newRow("change count A huge") << hex("01000000 06000000 01000000 FFFFFFFF 03000000 07000000")
                                         << true << true << QStringList{"Property ST_Video PT_Negative old=int:0 new=int:7"}
                                         << "int:7";
    // The count is 2147483647, the largest positive int. The one real item names state 1, which is
    // also the current state, so it ends up in ST_Video.
    QTest::newRow("change count B huge") << hex("01000000 06000000 01000000 00000000 FFFFFF7F 01000000 03000000 02000000")
                                         << true << true << QStringList{"Property ST_Video PT_Negative old=int:0 new=int:2"}
                                         << "int:2";

    // States above 11 and properties outside 0..21 are not stored anywhere.
    QTest::newRow("snapshot state 12") << body("03000000 06000000 01000000 02000000 0C000000 03000000 07000000"
                                               "01000000 03000000 08000000")
                                       << false << true << QStringList{"Synced"} << "int:8";
    QTest::newRow("snapshot state -1") << body("03000000 06000000 01000000 01000000 FFFFFFFF 03000000 07000000")
                                       << false << true << QStringList{"Synced"} << zero;
    QTest::newRow("snapshot property 22") << body("03000000 06000000 01000000 02000000 01000000 16000000 07000000"
                                                  "01000000 FFFFFFFF 07000000")
                                          << false << true << QStringList{"Synced"} << zero;
    QTest::newRow("snapshot current 12") << body("03000000 06000000 0C000000 01000000 01000000 03000000 07000000")
                                         << false << true << QStringList{"Synced"} << "int:7";
    // The list A item belongs to state 12, which doesn't exist, so its 7 is lost. The list B item
    // names ST_Image itself and is applied.
    QTest::newRow("change current 12") << body("01000000 06000000 0C000000 01000000 03000000 07000000"
                                               "01000000 02000000 06000000 09000000")
                                       << true << true
                                       << QStringList{"Property ST_Image PT_ImageRotation old=int:0 new=int:9"} << zero;
    QTest::newRow("change property -1") << body("01000000 06000000 01000000 01000000 FFFFFFFF 07000000 00000000")
                                        << true << true << QStringList{} << zero;

    // Truncated messages still count as decoded, but an unread stamp never fits.
    QTest::newRow("change without stamp") << hex("01000000") << true << true << QStringList{"NotSynced"} << zero;
    QTest::newRow("answer without stamp") << hex("02000000 01000000") << true << true << QStringList{"NotSynced"}
                                          << zero;
    // The length bytes 01 02 00 00 make 513. No text is taken, yet the stamp was accepted, so the
    // file name changes from int 0 to an empty string.
    QTest::newRow("file name count 513") << body("04000000 00000000 06000000 01020000 41") << true << true
                                         << QStringList{"Property ST_Image PT_ImageFileName old=int:0 new=QString:"}
                                         << zero;
    // 16 bytes are announced and two are there. The result is an empty name, not the partial "AB".
    QTest::newRow("file name truncated") << hex("04000000 00000000 06000000 10000000 4142") << true << true
                                         << QStringList{"Property ST_Image PT_ImageFileName old=int:0 new=QString:"}
                                         << zero;
}

void TestDeviceState::badSyncInput()
{
    QFETCH(QByteArray, input);
    QFETCH(bool, synced);
    QFETCH(bool, result);
    QFETCH(QStringList, events);
    QFETCH(QString, videoNegative);

    Recorder r(QString(), &log);
    m->AddDelegate(&r);
    // Gives the model a current state without writing to the log, so list A items have a target
    // and no extra event appears.
    m->SetState(ST_Video, false);
    // Snapshot rows start unsynchronised, the others at stamp 5, which makes the 6 in their
    // messages the next one due.
    if (synced)
        m->setTimeStamp(5);
    QCOMPARE(sync(*m, input), result);
    QCOMPARE(log, events);
    QCOMPARE(text((*m)[ST_Video][PT_Negative]), videoNegative);
    // Rejected state and property numbers must not have left their values in the catch-all slot
    // either.
    QCOMPARE(text((*m)[ST_NONE][PT_NONE]), QStringLiteral("int:0"));
    // No message may have overwritten the type of a state object, or later lookups by number would
    // return the wrong state.
    for (unsigned s = 1; s < StateTypeCount; ++s)
        QCOMPARE(unsigned((*m)[int(s)].getStateType()), s);
    m->RemoveDelegate(&r);
}

// The moc output is included after this line because the Q_OBJECT class is declared in this source
// file and not in a header.
BREVANT_TEST_MAIN(TestDeviceState)
#include "tst_devicestate.moc"
