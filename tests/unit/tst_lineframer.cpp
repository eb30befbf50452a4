#include "link/connection.h"
#include "link/lineframer.h"

#include <QTest>

Q_DECLARE_METATYPE(QList<QByteArray>)
Q_DECLARE_METATYPE(LineFramer::Ends)

class TestLineFramer : public QObject
{
    Q_OBJECT

private slots:
    // Pieces are appended one at a time; every complete line is taken after each.
    void framing_data()
    {
        using Lines = QList<QByteArray>;
        QTest::addColumn<LineFramer::Ends>("ends");
        QTest::addColumn<Lines>("pieces");
        QTest::addColumn<Lines>("lines");
        QTest::addColumn<QByteArray>("left");

        const auto serial = LineFramer::Ends::CrLf;
        const auto tcp = LineFramer::Ends::AnyCrLf;
        QTest::newRow("serial two lines, rest kept")
            << serial << Lines{"a\r\nb\r\nc"} << Lines{"a", "b"} << QByteArray("c");
        QTest::newRow("serial lone CR, lone LF") << serial << Lines{"a\rb\n\r\n"} << Lines{"a\rb\n"} << QByteArray();
        QTest::newRow("serial LF CR is no end") << serial << Lines{"a\n\r"} << Lines{} << QByteArray("a\n\r");
        QTest::newRow("serial CR | LF split") << serial << Lines{"a\r", "\nb"} << Lines{"a"} << QByteArray("b");
        QTest::newRow("serial empty line") << serial << Lines{"\r\n"} << Lines{""} << QByteArray();
        QTest::newRow("serial longest line, end split")
            << serial << Lines{QByteArray(4096, 'x') + "\r", "\n"} << Lines{QByteArray(4096, 'x')} << QByteArray();
        QTest::newRow("tcp each end") << tcp << Lines{"a\rb\nc\r\nd\n\re\r"} << Lines{"a", "b", "c", "d", "e"}
                                      << QByteArray();
        QTest::newRow("tcp CR | LF split") << tcp << Lines{"a\r", "\nb\r\n"} << Lines{"a", "b"} << QByteArray();
        QTest::newRow("tcp LF | CR split") << tcp << Lines{"a\n", "\rb\n"} << Lines{"a", "b"} << QByteArray();
        QTest::newRow("tcp CR CR is two ends") << tcp << Lines{"a\r\rb\r"} << Lines{"a", "", "b"} << QByteArray();
        QTest::newRow("tcp partner only right after the end")
            << tcp << Lines{"a\r", "b\n"} << Lines{"a", "b"} << QByteArray();
    }
    void framing()
    {
        QFETCH(LineFramer::Ends, ends);
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, left);

        LineFramer framer(ends);
        QList<QByteArray> taken;
        for (const QByteArray &piece : pieces) {
            framer.append(piece);
            while (auto line = framer.takeLine())
                taken << *line;
        }
        QCOMPARE(taken, lines);
        QCOMPARE(framer.pending(), left);

        framer.reset(ends);
        QVERIFY(framer.pending().isEmpty());
    }

    // A line longer than the cap is dropped whole, however it arrives, and
    // reported once; the lines around it come through.
    void tooLongLineIsDropped_data()
    {
        using Lines = QList<QByteArray>;
        QTest::addColumn<LineFramer::Ends>("ends");
        QTest::addColumn<Lines>("pieces");
        const QByteArray half(3000, 'x');
        const auto serial = LineFramer::Ends::CrLf;
        const auto tcp = LineFramer::Ends::AnyCrLf;
        QTest::newRow("serial in pieces") << serial << Lines{"a\r\n" + half, half, half + "\r", "\nb\r\n"};
        QTest::newRow("serial in one read") << serial << Lines{"a\r\n" + half + half + "\r\nb\r\n"};
        QTest::newRow("serial lone CR while dropping")
            << serial << Lines{"a\r\n" + half, half + "\r", "x", half + "\r\nb\r\n"};
        QTest::newRow("tcp in pieces") << tcp << Lines{"a\n" + half, half, half + "\r", "\nb\n"};
        QTest::newRow("tcp in one read") << tcp << Lines{"a\r\n" + half + half + "\r\nb\r"};
    }
    void tooLongLineIsDropped()
    {
        QFETCH(LineFramer::Ends, ends);
        QFETCH(QList<QByteArray>, pieces);
        LineFramer framer(ends);
        QList<QByteArray> taken;
        int reports = 0;
        for (const QByteArray &piece : pieces) {
            framer.append(piece);
            for (;;) {
                if (auto line = framer.takeLine())
                    taken << *line;
                else if (framer.lineTooLong())
                    ++reports;
                else
                    break;
            }
            QVERIFY(framer.pending().size() <= LineFramer::kMaxLineBytes);
        }
        QCOMPARE(taken, (QList<QByteArray>{"a", "b"}));
        QCOMPARE(reports, 1);
    }

    void rs232Baud_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("baud");
        QTest::newRow("RS232 9600") << int(ConnectionRS232) << "9600" << 9600;
        QTest::newRow("RS232 letters") << int(ConnectionRS232) << "abc" << 115200;
        QTest::newRow("RS232 empty") << int(ConnectionRS232) << "" << 115200;
        QTest::newRow("USB ignores the box") << int(ConnectionUSB) << "9600" << 115200;
    }
    void rs232Baud()
    {
        QFETCH(int, kind);
        QFETCH(QString, text);
        QFETCH(int, baud);
        LinkSettings settings;
        settings.kind = kind;
        settings.rs232Baud = text;
        QCOMPARE(serialBaud(settings), baud);
    }
};

QTEST_GUILESS_MAIN(TestLineFramer)
#include "tst_lineframer.moc"
