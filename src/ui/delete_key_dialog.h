#pragma once

#include <functional>

#include "form_dialog.h"

class LocaleCustom;

/// Confirmation before a key is deleted: title "deleteKey?", message "notBeUndone",
/// "yesDelete" (close, then CONFIRM) and "noDelete" (close). It has no show operation:
/// the key editor opens it with Navigator::showDialog over a black barrier of 75 % that a
/// click closes.
class DeleteKeyDialog : public FormDialog {
    Q_OBJECT

public:
    DeleteKeyDialog(const LocaleCustom& locale, std::function<void()> confirm, QWidget* parent = nullptr);
};
