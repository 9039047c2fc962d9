#include "commpdu.h"
#include "IMediaTransport.h"
#include "testsupport.h"

using testsupport::hex;

class TestPdu : public QObject {
    Q_OBJECT
private slots:
    void baseHeader();
};

void TestPdu::baseHeader()
{
    CPduBase pdu;
    QCOMPARE(pdu.GetType(), 100u);
    QCOMPARE(pdu.GetLength(), 12u);
    QCOMPARE(pdu.GetBodyLength(), 0u);
}

BREVANT_TEST_MAIN(TestPdu)
#include "tst_pdu.moc"
