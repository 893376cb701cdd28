#pragma once
// The saved subscription: the proxy core's configuration text with the user's nodes, as last
// downloaded, in the file sub.yaml of the data folder (beside runtime.yaml). The core
// configuration reads it from there; the account service saves it after a download.
//
// The file holds the text as it was saved (plain UTF-8) and is written atomically with
// owner-only permissions. Files still in the old encrypted form (a 4-byte header, AES-256-GCM
// ciphertext, a 16-byte tag) are read and turned into the plain form the first time they are
// loaded. Operations of this process on the file run one at a time, so a conversion cannot
// overwrite a subscription saved meanwhile.
//
// All errors are E3003 with the texts given below.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/app_error.h"

namespace pelio {

// The data folder joined with the file name; before the application handle is stored, the
// user's data folder joined with the product name; without that either, the current folder.
// Never fails; creates nothing. The operations below read and write it only once the data folder
// is checked (utils/file.h): a refused data folder fails a load and a save with its refusal,
// holds no file as far as subscription_file_exists goes, and leaves a removal nothing to do.
std::filesystem::path subscription_file_path();

// none: there is no file of the account's own. Otherwise the subscription text, always in the plain form (an old-form
// file is rewritten in plain form first). Errors: "读取订阅失败: ...", "无效的加密文件格式",
// "加密密钥无效: ...", "解密失败: ...", "订阅内容编码错误: ...", "转换订阅文件失败: ...".
// A failed load changes nothing on disk.
Result<std::optional<std::string>> load_subscription_file();

// True when a regular file of the account's own is at the path. The data folder may have been
// open to others before the client narrowed it: a file another account left there, a link, a
// pipe or a folder is refused (one WARN) and is no subscription, for this and for the load; the
// next save replaces it.
bool subscription_file_exists();

// Replaces the file with `text`, creating the folder as needed.
// Errors: "创建目录失败: ...", "保存订阅失败: ...".
Result<void> save_subscription_file(std::string_view text);

// Deletes the file; no file is not an error. Error: "删除订阅失败: ...".
Result<void> remove_subscription_file();

}  // namespace pelio
