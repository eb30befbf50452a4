#include "firmware/firmwarefile.h"

#include <QBuffer>
#include <QTest>

// The firmware file: its lines as a load sends them, and the check that
// keeps a file the meter cannot take from resetting it.
class TestFirmware : public QObject
{
    Q_OBJECT

    static FirmwareCheck check(QByteArray content)
    {
        QBuffer file(&content);
        file.open(QIODevice::ReadOnly);
        return checkFirmwareFile(file);
    }

private slots:
    void lines_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::newRow("LF") << QByteArray("a\nb\n") << QList<QByteArray>{"a", "b"};
        QTest::newRow("CR LF") << QByteArray("a\r\nb\r\n") << QList<QByteArray>{"a", "b"};
        QTest::newRow("CR") << QByteArray("a\rb") << QList<QByteArray>{"a", "b"};
        QTest::newRow("LF CR is two ends") << QByteArray("a\n\rb") << QList<QByteArray>{"a", "", "b"};
        QTest::newRow("no end at the end") << QByteArray("a\nb") << QList<QByteArray>{"a", "b"};
        QTest::newRow("blank line kept") << QByteArray("a\n\nb\n") << QList<QByteArray>{"a", "", "b"};
        QTest::newRow("empty file is one empty line") << QByteArray() << QList<QByteArray>{""};
        QTest::newRow("a lone line end") << QByteArray("\n") << QList<QByteArray>{""};
    }
    void lines()
    {
        QFETCH(QByteArray, content);
        QFETCH(QList<QByteArray>, lines);
        QBuffer file(&content);
        file.open(QIODevice::ReadOnly);
        FirmwareLines reader(file);
        QList<QByteArray> read;
        while (const auto line = reader.next())
            read << *line;
        QCOMPARE(read, lines);
        QVERIFY(!reader.failed());
    }

    void check_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("badLine"); // 0: good
        const QByteArray data = ":10010000214601360121470136007EFE09D2190140\n";
        const QByteArray address = ":020000040000FA\n";
        const QByteArray end = ":00000001FF\n";
        QTest::newRow("three good records") << address + data + end << 3 << 0;
        QTest::newRow("CR LF") << QByteArray(address + data + end).replace("\n", "\r\n") << 3 << 0;
        QTest::newRow("trailing blank line") << address + data + end + "\n" << 4 << 0;
        QTest::newRow("lower-case digits") << address + data.toLower() + end << 3 << 0;
        QTest::newRow("bad checksum") << address + ":10010000214601360121470136007EFE09D2190141\n" + end << 2 << 2;
        QTest::newRow("odd digit count") << address + ":10010000214601360121470136007EFE09D219014\n" + end << 2 << 2;
        QTest::newRow("byte count too high")
            << address + ":11010000214601360121470136007EFE09D219013F\n" + end << 2 << 2;
        QTest::newRow("record type 06") << QByteArray(":00000006FA\n") + end << 1 << 1;
        QTest::newRow("missing colon") << QByteArray("020000040000FA\n") + end << 1 << 1;
        QTest::newRow("not hex") << QByteArray(":0200000400G0FA\n") + end << 1 << 1;
        QTest::newRow("check stops at the first bad line")
            << QByteArray("Hello\n") + QByteArray(100000, 'x') + "\n" + end << 1 << 1;
        QTest::newRow("text renamed") << QByteArray("Hello, meter!\n") << 1 << 1;
        QTest::newRow("no end-of-file record") << address + data << 2 << 2;
        QTest::newRow("empty file") << QByteArray() << 1 << 1;
        QTest::newRow("trailing blank in a record") << address + ":00000001FF \n" << 2 << 2;
    }
    void check()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, lines);
        QFETCH(int, badLine);
        const FirmwareCheck result = check(content);
        QCOMPARE(result.lines, lines);
        QCOMPARE(result.badLine.value_or(0), badLine);
    }
};

QTEST_GUILESS_MAIN(TestFirmware)
#include "tst_firmware.moc"
