/*
 * Holds the engine's texts in a hash from language key to text. Construction fills it with
 * built-in texts, and set overwrites them key by key. Lookups give an empty text for an unknown
 * key. weekdayNames reads s0 to s6 in order, and keys lists every key sorted. One process-wide
 * instance, guarded by a mutex, keeps the message texts: messageTexts hands out a copy and
 * setMessageTexts replaces it whole.
 */
#include "reports/engine/texts.h"

#include <mutex>

namespace reports {

EngineTexts::EngineTexts()
{
    // Keys are ASCII and read as Latin-1, while the texts are decoded as UTF-8 when the loop below
    // inserts them.
    static const char *const builtIn[][2] = {
        {"s0", "Понедельник"}, {"s1", "Вторник"}, {"s2", "Среда"}, {"s3", "Четверг"}, {"s4", "Пятница"},
        {"s5", "Суббота"}, {"s6", "Воскресенье"},
        {"vp1", "Период"}, {"vp2", "с:"}, {"vp3", "по:"}, {"vp6", "Список дверей"},
        {"vp9", "Список дней недели"}, {"vp11", "Список дат месяца"}, {"vp13", "Список времен суток"},
        {"vp24", "Список залов"}, {"vp29", "Дата отчета"}, {"vp30", "Страница"}, {"vp31", "Итого"},
        {"vp32", "Наименование"}, {"vp33", "Значение"}, {"vp35", "Последних месяцев"},
        {"vp36", "Последних дней"}, {"vp37", "Последних часов"},
        {"cm51", "Прохождение дверей (№1)"}, {"cm52", "Посещение залов (№1)"},
        {"cm56", "Прохождение дверей (№2)"}, {"cm57", "Посещение залов (№2)"},
        {"er02", "Невозможно открыть таблицу"}, {"er12", "Невозможно записать в таблицу"},
        {"er26", "Невозможно создать таблицу"}, {"nt5", "Отчет"},
        {"er29", "Нет выбранных дверей для создания/просмотра отчета."},
        {"er30", "Нет выбранных залов для создания/просмотра отчета."},
        // the engine's own
        {"er40", "Результаты можно разделять только по одному списку."},
        {"er41", "Сумма не помещается в поле 'Значение' таблицы"},
        {"er42", "Не прочитаны таблицы дней, они не учтены"},
        // the definition file's and the entries' messages
        {"er13", "Данное имя отчета уже используется. Введите другое имя!!!"},
        {"er50", "Невозможно прочитать файл отчетов '%1': %2"},
        {"er51", "Файл отчетов '%1' поврежден (строка %2, позиция %3: %4). Файл оставлен без изменений."},
        {"er52", "Файл отчетов '%1' поврежден: нет элемента <reports>. Файл оставлен без изменений."},
        {"er53", "Отчет '%1' в файле '%2' не открыт: %3"},
        {"er54", "'%1' не число (%2)"},
        {"er55", "Невозможно записать файл отчетов '%1': %2"},
        {"er56", "Некорректное значение '%1' в определении отчета: %2"},
        {"er57", "Отчета '%1' больше нет в файле '%2'."},
        {"er58", "Файл отчетов '%1' поврежден: текст не в кодировке UTF-8, объявленной в файле. Файл оставлен без изменений."},
        {"er59", "это не файл"},
        {"er60", "файл меняется во время записи"},
        {"er61", "Отчет '%1' в файле '%2' задан через сущность в описании документа (DTD), и программа не может его изменить. Файл оставлен без изменений."},
        {"er62", "Изменение не записано в файл отчетов '%1': после записи файл читался бы не так, как задумано (%2). Файл оставлен без изменений."},
        {"er63", "изменились бы другие определения или разметка вокруг них"},
        {"er64", "разметка файла не распознана"},
    };
    for (const auto &t : builtIn)
        texts_.insert(QString::fromLatin1(t[0]), QString::fromUtf8(t[1]));
}

void EngineTexts::set(const QString &key, const QString &text)
{
    // insert replaces an existing key's text or adds a new key, which keys() then lists too.
    texts_.insert(key, text);
}

QString EngineTexts::operator()(const QString &key) const
{
    // value gives a default-constructed, empty QString where the key is absent.
    return texts_.value(key);
}

QStringList EngineTexts::weekdayNames() const
{
    QStringList names;
    // A missing day's key gives an empty name, so the list always has seven entries.
    for (int i = 0; i < 7; ++i)
        names << texts_.value(QStringLiteral("s%1").arg(i));
    return names;
}

QStringList EngineTexts::keys() const
{
    QStringList k = texts_.keys();
    // QHash order is unspecified, so sorting keeps the language-file key lists stable between
    // runs.
    k.sort();
    return k;
}

namespace {

// Serialises every read and write of the shared instance behind messages().
std::mutex messageMutex;

EngineTexts &messages()
{
    // Built on first call with the built-in texts, until setMessageTexts replaces them.
    static EngineTexts texts;
    return texts;
}

} // namespace

EngineTexts messageTexts()
{
    const std::lock_guard lock(messageMutex);
    // Returns a copy made under the lock, so a later setMessageTexts never changes texts a caller
    // already holds.
    return messages();
}

void setMessageTexts(const EngineTexts &texts)
{
    const std::lock_guard lock(messageMutex);
    messages() = texts;
}

} // namespace reports
