#pragma once

#include <QMetaMethod>
#include <QStringList>
#include <QTest>

#include <algorithm>
#include <optional>

#ifdef QT_WIDGETS_LIB
#include <QApplication>
#else
#include <QCoreApplication>
#endif

// For a test run as several shards side by side (velmora_add_test's
// SHARDS): with VELMORA_TEST_SHARD=k/n and no test function named on the
// command line, only every n-th of the test functions runs, from the k-th
// (set-up and clean-up run in each shard).
struct TestShard {
    int k = 0; // this shard, from 0
    int n = 1; // of this many
    bool holds(qsizetype index) const { return index % n == k; }
};
// The shard VELMORA_TEST_SHARD=k/n names; none when the test runs whole.
inline std::optional<TestShard> testShard()
{
    const QByteArray shard = qgetenv("VELMORA_TEST_SHARD");
    const qsizetype slash = shard.indexOf('/');
    if (slash < 0)
        return std::nullopt;
    return TestShard{shard.left(slash).toInt(), std::max(1, shard.mid(slash + 1).toInt())};
}

inline QStringList testFunctionsOfShard(const QMetaObject &test)
{
    const std::optional<TestShard> shard = testShard();
    if (!shard)
        return {};
    QStringList functions;
    int index = 0;
    for (int m = test.methodOffset(); m < test.methodCount(); ++m) {
        const QMetaMethod method = test.method(m);
        const QByteArray name = method.name();
        if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private ||
            method.parameterCount() != 0 || name.endsWith("_data") || name == "initTestCase" ||
            name == "cleanupTestCase" || name == "init" || name == "cleanup")
            continue;
        if (shard->holds(index++))
            functions << QString::fromLatin1(name);
    }
    return functions;
}

// QTEST_MAIN, running the shard's test functions.
#ifdef QT_WIDGETS_LIB
#define VELMORA_TEST_APPLICATION QApplication
#else
#define VELMORA_TEST_APPLICATION QCoreApplication
#endif
#define VELMORA_SHARDED_TEST_MAIN(TestObject)                                                                          \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        VELMORA_TEST_APPLICATION app(argc, argv);                                                                      \
        TestObject test;                                                                                               \
        QTEST_SET_MAIN_SOURCE_PATH                                                                                     \
        QStringList arguments = app.arguments();                                                                       \
        const bool named =                                                                                             \
            std::any_of(arguments.begin() + 1, arguments.end(), [](const QString &a) { return !a.startsWith(u'-'); }); \
        if (!named)                                                                                                    \
            arguments += testFunctionsOfShard(TestObject::staticMetaObject);                                           \
        return QTest::qExec(&test, arguments);                                                                         \
    }
