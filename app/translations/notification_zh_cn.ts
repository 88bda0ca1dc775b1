<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>Notification</name>
    <message>
        <source>HTTP repsonse get error code %1</source>
        <translation>HTTP 响应返回错误码 %1</translation>
    </message>
    <message>
        <source>Network error: %1</source>
        <translation>网络错误：%1</translation>
    </message>
    <message>
        <source>Network error: server URL is empty.</source>
        <translation>网络错误：服务器地址为空。</translation>
    </message>
    <message>
        <source>Network error: invalid server URL.</source>
        <translation>网络错误：服务器地址无效。</translation>
    </message>
    <message>
        <source>Network error: invalid server URL: %1.</source>
        <translation>网络错误：服务器地址无效：%1。</translation>
    </message>
    <message>
        <source>Network error: invalid server URL: missing scheme.</source>
        <translation>网络错误：服务器地址无效：缺少协议。</translation>
    </message>
    <message>
        <source>Network error: invalid server URL: unsupported scheme %1.</source>
        <translation>网络错误：服务器地址无效：不支持的协议 %1。</translation>
    </message>
    <message>
        <source>Network error: invalid server URL: missing host.</source>
        <translation>网络错误：服务器地址无效：缺少主机。</translation>
    </message>
    <message>
        <source>Network error: response is too large.</source>
        <translation>网络错误：响应内容过大。</translation>
    </message>
    <message>
        <source>Parse JSON got error: %1, offset is %2.</source>
        <translation>解析 JSON 出错：%1，位置 %2。</translation>
    </message>
    <message>
        <source>API %1 return should contains resultCode</source>
        <translation>接口 %1 的返回应包含 resultCode</translation>
    </message>
    <message>
        <source>API %1 resultCode is %2, due to %3.</source>
        <translation>接口 %1 的 resultCode 为 %2，原因：%3。</translation>
    </message>
    <message>
        <source>API %1 resultCode is %2, due to unknown reason.</source>
        <translation>接口 %1 的 resultCode 为 %2，原因未知。</translation>
    </message>
    <message>
        <source>API %1 return has no serverTime</source>
        <translation>接口 %1 的返回缺少 serverTime</translation>
    </message>
    <message>
        <source>Soketi error: %1</source>
        <translation>Soketi 错误：%1</translation>
    </message>
    <message>
        <source>Soketi error: invalid configuration.</source>
        <translation>Soketi 错误：配置无效。</translation>
    </message>
    <message>
        <source>Soketi error: unsupported URL scheme.</source>
        <translation>Soketi 错误：不支持的 URL 协议。</translation>
    </message>
    <message>
        <source>Soketi warning: insecure WebSocket connection.</source>
        <translation>Soketi 警告：WebSocket 连接未加密。</translation>
    </message>
    <message>
        <source>Soketi error: failed to send WebSocket handshake.</source>
        <translation>Soketi 错误：发送 WebSocket 握手失败。</translation>
    </message>
    <message>
        <source>Soketi socket error.</source>
        <translation>Soketi 套接字错误。</translation>
    </message>
    <message>
        <source>Soketi error: invalid WebSocket handshake.</source>
        <translation>Soketi 错误：WebSocket 握手无效。</translation>
    </message>
    <message>
        <source>Soketi error: WebSocket handshake status error.</source>
        <translation>Soketi 错误：WebSocket 握手状态错误。</translation>
    </message>
    <message>
        <source>Soketi error: unsupported WebSocket frame.</source>
        <translation>Soketi 错误：不支持的 WebSocket 帧。</translation>
    </message>
    <message>
        <source>Soketi error: WebSocket frame is too large.</source>
        <translation>Soketi 错误：WebSocket 帧过大。</translation>
    </message>
    <message>
        <source>Soketi error: unsupported WebSocket opcode.</source>
        <translation>Soketi 错误：不支持的 WebSocket 操作码。</translation>
    </message>
    <message>
        <source>Soketi error: socket write failed.</source>
        <translation>Soketi 错误：套接字写入失败。</translation>
    </message>
    <message>
        <source>Soketi error: missing subscription auth.</source>
        <translation>Soketi 错误：缺少订阅授权。</translation>
    </message>
    <message>
        <source>Soketi error: missing event.</source>
        <translation>Soketi 错误：缺少事件。</translation>
    </message>
    <message>
        <source>Soketi error: invalid connection established data.</source>
        <translation>Soketi 错误：连接建立数据无效。</translation>
    </message>
    <message>
        <source>Soketi error: missing socket id.</source>
        <translation>Soketi 错误：缺少套接字 ID。</translation>
    </message>
    <message>
        <source>Soketi error: pusher error.</source>
        <translation>Soketi 错误：Pusher 错误。</translation>
    </message>
    <message>
        <source>OpenBao error: service URL is empty.</source>
        <translation>OpenBao 错误：服务地址为空。</translation>
    </message>
    <message>
        <source>OpenBao error: JWT is required.</source>
        <translation>OpenBao 错误：需要 JWT。</translation>
    </message>
    <message>
        <source>OpenBao error: JWT is invalid.</source>
        <translation>OpenBao 错误：JWT 无效。</translation>
    </message>
    <message>
        <source>OpenBao error: plaintext is empty.</source>
        <translation>OpenBao 错误：明文为空。</translation>
    </message>
    <message>
        <source>OpenBao error: ciphertext is empty.</source>
        <translation>OpenBao 错误：密文为空。</translation>
    </message>
    <message>
        <source>OpenBao error: response is too large.</source>
        <translation>OpenBao 错误：响应内容过大。</translation>
    </message>
    <message>
        <source>OpenBao error: HTTP status %1.</source>
        <translation>OpenBao 错误：HTTP 状态 %1。</translation>
    </message>
    <message>
        <source>OpenBao error: HTTP status %1, due to %2.</source>
        <translation>OpenBao 错误：HTTP 状态 %1，原因：%2。</translation>
    </message>
    <message>
        <source>OpenBao error: network error: %1.</source>
        <translation>OpenBao 错误：网络错误：%1。</translation>
    </message>
    <message>
        <source>OpenBao error: invalid JSON response.</source>
        <translation>OpenBao 错误：JSON 响应无效。</translation>
    </message>
    <message>
        <source>OpenBao error: missing client token.</source>
        <translation>OpenBao 错误：缺少客户端令牌。</translation>
    </message>
    <message>
        <source>OpenBao error: missing entity id.</source>
        <translation>OpenBao 错误：缺少实体 ID。</translation>
    </message>
    <message>
        <source>OpenBao error: missing ciphertext.</source>
        <translation>OpenBao 错误：缺少密文。</translation>
    </message>
    <message>
        <source>OpenBao error: missing plaintext.</source>
        <translation>OpenBao 错误：缺少明文。</translation>
    </message>
    <message>
        <source>OpenBao error: missing data key plaintext.</source>
        <translation>OpenBao 错误：缺少数据密钥明文。</translation>
    </message>
    <message>
        <source>OpenBao error: missing data key ciphertext.</source>
        <translation>OpenBao 错误：缺少数据密钥密文。</translation>
    </message>
    <message>
        <source>Crypto encrypt failed: source file is empty.</source>
        <translation>加密失败：源文件为空。</translation>
    </message>
    <message>
        <source>Crypto decrypt failed: source file is empty.</source>
        <translation>解密失败：源文件为空。</translation>
    </message>
    <message>
        <source>Crypto encrypt failed: destination file is empty.</source>
        <translation>加密失败：目标文件为空。</translation>
    </message>
    <message>
        <source>Crypto decrypt failed: destination file is empty.</source>
        <translation>解密失败：目标文件为空。</translation>
    </message>
    <message>
        <source>Crypto encrypt failed: public key is empty.</source>
        <translation>加密失败：公钥为空。</translation>
    </message>
    <message>
        <source>Crypto decrypt failed: private key is empty.</source>
        <translation>解密失败：私钥为空。</translation>
    </message>
    <message>
        <source>Crypto encrypt failed: source file does not exist: %1.</source>
        <translation>加密失败：源文件不存在：%1。</translation>
    </message>
    <message>
        <source>Crypto decrypt failed: source file does not exist: %1.</source>
        <translation>解密失败：源文件不存在：%1。</translation>
    </message>
    <message>
        <source>Crypto encrypt failed: tcrypto returned %1 for %2.</source>
        <translation>加密失败：tcrypto 对 %2 返回 %1。</translation>
    </message>
    <message>
        <source>Crypto decrypt failed: tcrypto returned %1 for %2.</source>
        <translation>解密失败：tcrypto 对 %2 返回 %1。</translation>
    </message>
    <message>
        <source>Crypto encrypt failed: %1: %2.</source>
        <translation>加密失败：%1：%2。</translation>
    </message>
    <message>
        <source>Crypto decrypt failed: %1: %2.</source>
        <translation>解密失败：%1：%2。</translation>
    </message>
    <message>
        <source>File copy failed: source file is empty.</source>
        <translation>文件复制失败：源文件为空。</translation>
    </message>
    <message>
        <source>File copy failed: invalid source file: %1.</source>
        <translation>文件复制失败：源文件无效：%1。</translation>
    </message>
    <message>
        <source>File copy failed: cannot open source file: %1.</source>
        <translation>文件复制失败：无法打开源文件：%1。</translation>
    </message>
    <message>
        <source>File copy failed: destination file is empty.</source>
        <translation>文件复制失败：目标文件为空。</translation>
    </message>
    <message>
        <source>File copy failed: cannot open destination file: %1.</source>
        <translation>文件复制失败：无法打开目标文件：%1。</translation>
    </message>
    <message>
        <source>File copy failed: read error on %1.</source>
        <translation>文件复制失败：读取 %1 出错。</translation>
    </message>
    <message>
        <source>File copy failed: write error on %1.</source>
        <translation>文件复制失败：写入 %1 出错。</translation>
    </message>
    <message>
        <source>File copy failed: %1: %2.</source>
        <translation>文件复制失败：%1：%2。</translation>
    </message>
    <message>
        <source>Create database directory failed.</source>
        <translation>创建数据库目录失败。</translation>
    </message>
    <message>
        <source>Create database schema failed.</source>
        <translation>创建数据库结构失败。</translation>
    </message>
    <message>
        <source>Open database failed.</source>
        <translation>打开数据库失败。</translation>
    </message>
    <message>
        <source>Database not initialized.</source>
        <translation>数据库未初始化。</translation>
    </message>
    <message>
        <source>Load domain record failed.</source>
        <translation>加载安全域记录失败。</translation>
    </message>
    <message>
        <source>Domain record not found.</source>
        <translation>未找到安全域记录。</translation>
    </message>
    <message>
        <source>Save domain record failed.</source>
        <translation>保存安全域记录失败。</translation>
    </message>
    <message>
        <source>Replace domain code failed.</source>
        <translation>替换安全域编码失败。</translation>
    </message>
    <message>
        <source>Load visible users failed.</source>
        <translation>加载可见用户失败。</translation>
    </message>
    <message>
        <source>Save visible users failed.</source>
        <translation>保存可见用户失败。</translation>
    </message>
    <message>
        <source>Update visible users domain code failed.</source>
        <translation>更新可见用户的安全域编码失败。</translation>
    </message>
    <message>
        <source>Delete visible user failed.</source>
        <translation>删除可见用户失败。</translation>
    </message>
    <message>
        <source>Load instance record failed.</source>
        <translation>加载实例记录失败。</translation>
    </message>
    <message>
        <source>Instance record not found.</source>
        <translation>未找到实例记录。</translation>
    </message>
    <message>
        <source>Save instance record failed.</source>
        <translation>保存实例记录失败。</translation>
    </message>
    <message>
        <source>Delete instance record failed.</source>
        <translation>删除实例记录失败。</translation>
    </message>
    <message>
        <source>Save audit record failed.</source>
        <translation>保存审核记录失败。</translation>
    </message>
    <message>
        <source>Load audit record failed.</source>
        <translation>加载审核记录失败。</translation>
    </message>
    <message>
        <source>Audit record not found.</source>
        <translation>未找到审核记录。</translation>
    </message>
    <message>
        <source>Invalid audit file paths.</source>
        <translation>审核文件路径无效。</translation>
    </message>
    <message>
        <source>Audit file not found in record.</source>
        <translation>记录中未找到审核文件。</translation>
    </message>
    <message>
        <source>Load audit records failed.</source>
        <translation>加载审核记录列表失败。</translation>
    </message>
    <message>
        <source>Delete audit record failed.</source>
        <translation>删除审核记录失败。</translation>
    </message>
    <message>
        <source>Create domain failed: domain name is empty.</source>
        <translation>创建安全域失败：安全域名称为空。</translation>
    </message>
    <message>
        <source>Create domain failed: public key is empty.</source>
        <translation>创建安全域失败：公钥为空。</translation>
    </message>
    <message>
        <source>Create domain failed: private key is empty.</source>
        <translation>创建安全域失败：私钥为空。</translation>
    </message>
    <message>
        <source>Create domain failed: remark is empty.</source>
        <translation>创建安全域失败：备注为空。</translation>
    </message>
    <message>
        <source>Create domain failed: invalid pay type.</source>
        <translation>创建安全域失败：付费方式无效。</translation>
    </message>
    <message>
        <source>Create domain failed: invalid visible user.</source>
        <translation>创建安全域失败：可见用户无效。</translation>
    </message>
    <message>
        <source>Create domain failed: a local domain with the same name already exists.</source>
        <translation>创建安全域失败：本地已存在同名安全域。</translation>
    </message>
    <message>
        <source>Create domain failed: database not initialized for the duplicate check.</source>
        <translation>创建安全域失败：重名检查时数据库未初始化。</translation>
    </message>
    <message>
        <source>Create domain failed: load domains for the duplicate check failed.</source>
        <translation>创建安全域失败：重名检查时加载安全域失败。</translation>
    </message>
    <message>
        <source>Create domain failed: temporary domain code is empty.</source>
        <translation>创建安全域失败：临时安全域编码为空。</translation>
    </message>
    <message>
        <source>Create domain failed: generate key pair failed.</source>
        <translation>创建安全域失败：生成密钥对失败。</translation>
    </message>
    <message>
        <source>Close domain failed: domain code is empty.</source>
        <translation>关闭安全域失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Archive domain failed: domain code is empty.</source>
        <translation>归档安全域失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Unarchive domain failed: domain code is empty.</source>
        <translation>取消归档安全域失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Delete domain failed: domain code is empty.</source>
        <translation>删除安全域失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Delete domain failed: the domain is not closed.</source>
        <translation>删除安全域失败：安全域尚未关闭。</translation>
    </message>
    <message>
        <source>Delete domain record failed.</source>
        <translation>删除安全域记录失败。</translation>
    </message>
    <message>
        <source>Update domain description failed: domain code is empty.</source>
        <translation>更新安全域描述失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Add user to domain failed: domain code is empty.</source>
        <translation>添加用户到安全域失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Add user to domain failed: user id is empty.</source>
        <translation>添加用户到安全域失败：用户 ID 为空。</translation>
    </message>
    <message>
        <source>Add user to domain failed: invalid user info.</source>
        <translation>添加用户到安全域失败：用户信息无效。</translation>
    </message>
    <message>
        <source>Remove user from domain failed: domain code is empty.</source>
        <translation>从安全域移除用户失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Remove user from domain failed: user id is empty.</source>
        <translation>从安全域移除用户失败：用户 ID 为空。</translation>
    </message>
    <message>
        <source>Read message failed: message code is empty.</source>
        <translation>读取消息失败：消息编码为空。</translation>
    </message>
    <message>
        <source>Delete message failed: message code is empty.</source>
        <translation>删除消息失败：消息编码为空。</translation>
    </message>
    <message>
        <source>Read message failed: update local message failed.</source>
        <translation>读取消息失败：更新本地消息失败。</translation>
    </message>
    <message>
        <source>Read all messages failed: update local messages failed.</source>
        <translation>全部已读失败：更新本地消息失败。</translation>
    </message>
    <message>
        <source>Delete message failed: delete local message failed.</source>
        <translation>删除消息失败：删除本地消息失败。</translation>
    </message>
    <message>
        <source>Expect domainCode for /api/domain/create return value</source>
        <translation>/api/domain/create 的返回值应包含 domainCode</translation>
    </message>
    <message>
        <source>Create instance failed: domain code is empty.</source>
        <translation>创建实例失败：安全域编码为空。</translation>
    </message>
    <message>
        <source>Create instance failed: instance name is empty.</source>
        <translation>创建实例失败：实例名称为空。</translation>
    </message>
    <message>
        <source>Create instance failed: volume id is empty.</source>
        <translation>创建实例失败：卷 ID 为空。</translation>
    </message>
    <message>
        <source>Create instance failed: invalid volume size.</source>
        <translation>创建实例失败：卷大小无效。</translation>
    </message>
    <message>
        <source>Create instance failed: invalid total run time.</source>
        <translation>创建实例失败：总运行时间无效。</translation>
    </message>
    <message>
        <source>Create instance failed: invalid apply file.</source>
        <translation>创建实例失败：申请文件无效。</translation>
    </message>
    <message>
        <source>Create instance failed: temporary instance code is empty.</source>
        <translation>创建实例失败：临时实例编码为空。</translation>
    </message>
    <message>
        <source>Start instance failed: instance code is empty.</source>
        <translation>启动实例失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Delete instance failed: instance code is empty.</source>
        <translation>删除实例失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Add instance apply failed: instance code is empty.</source>
        <translation>添加实例申请失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Add instance apply failed: file path is empty.</source>
        <translation>添加实例申请失败：文件路径为空。</translation>
    </message>
    <message>
        <source>Add instance apply failed: invalid file: %1.</source>
        <translation>添加实例申请失败：文件无效：%1。</translation>
    </message>
    <message>
        <source>Add instance apply failed: hash file failed: %1.</source>
        <translation>添加实例申请失败：计算文件哈希失败：%1。</translation>
    </message>
    <message>
        <source>Expect instanceCode for /api/instance/create return value</source>
        <translation>/api/instance/create 的返回值应包含 instanceCode</translation>
    </message>
    <message>
        <source>Expect applyCode for /api/instanceApply/create return value</source>
        <translation>/api/instanceApply/create 的返回值应包含 applyCode</translation>
    </message>
    <message>
        <source>Audit request failed: audit code is empty.</source>
        <translation>审核请求失败：审核编码为空。</translation>
    </message>
    <message>
        <source>Audit request failed: file code is empty.</source>
        <translation>审核请求失败：文件编码为空。</translation>
    </message>
    <message>
        <source>Audit request failed: approval credential is missing.</source>
        <translation>审核请求失败：缺少审批凭据。</translation>
    </message>
    <message>
        <source>Audit request failed: file hash is empty.</source>
        <translation>审核请求失败：文件哈希为空。</translation>
    </message>
    <message>
        <source>Audit request failed: domain private key is empty.</source>
        <translation>审核请求失败：安全域私钥为空。</translation>
    </message>
    <message>
        <source>Audit request failed: domain private key is not an OpenBao ciphertext.</source>
        <translation>审核请求失败：安全域私钥不是 OpenBao 密文。</translation>
    </message>
    <message>
        <source>Audit request failed: generate approveSign failed: %1.</source>
        <translation>审核请求失败：生成 approveSign 失败：%1。</translation>
    </message>
    <message>
        <source>Audit instance request failed: instance code is empty.</source>
        <translation>审核实例请求失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Audit instance request failed: domain private key is empty.</source>
        <translation>审核实例请求失败：安全域私钥为空。</translation>
    </message>
    <message>
        <source>Audit instance request failed: domain private key is not an OpenBao ciphertext.</source>
        <translation>审核实例请求失败：安全域私钥不是 OpenBao 密文。</translation>
    </message>
    <message>
        <source>Audit instance request failed: domain creator is empty.</source>
        <translation>审核实例请求失败：安全域创建者为空。</translation>
    </message>
    <message>
        <source>Audit instance request failed: encrypt domain private key failed: %1.</source>
        <translation>审核实例请求失败：加密安全域私钥失败：%1。</translation>
    </message>
    <message>
        <source>Remove whitelist failed: instance code is empty.</source>
        <translation>移除白名单失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Remove whitelist failed: file code is empty.</source>
        <translation>移除白名单失败：文件编码为空。</translation>
    </message>
    <message>
        <source>Import file failed: instance code is empty.</source>
        <translation>导入文件失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Import file failed: file path is empty.</source>
        <translation>导入文件失败：文件路径为空。</translation>
    </message>
    <message>
        <source>Import file failed: invalid file: %1.</source>
        <translation>导入文件失败：文件无效：%1。</translation>
    </message>
    <message>
        <source>Import file failed: disk partition is empty.</source>
        <translation>导入文件失败：磁盘分区为空。</translation>
    </message>
    <message>
        <source>Import file failed: private key is empty.</source>
        <translation>导入文件失败：私钥为空。</translation>
    </message>
    <message>
        <source>Create instance failed: disk partition is empty.</source>
        <translation>创建实例失败：磁盘分区为空。</translation>
    </message>
    <message>
        <source>Create instance failed: the disk is already used by instance %1.</source>
        <translation>创建实例失败：该磁盘已被实例 %1 使用。</translation>
    </message>
    <message>
        <source>Start instance failed: get instance detail failed.</source>
        <translation>启动实例失败：获取实例详情失败。</translation>
    </message>
    <message>
        <source>Start instance failed: missing forwarded domain key.</source>
        <translation>启动实例失败：缺少转发的安全域密钥。</translation>
    </message>
    <message>
        <source>Start instance failed: missing domain.</source>
        <translation>启动实例失败：缺少安全域。</translation>
    </message>
    <message>
        <source>Start instance failed: decrypt domain key failed: %1.</source>
        <translation>启动实例失败：解密安全域密钥失败：%1。</translation>
    </message>
    <message>
        <source>Import file failed: missing domain.</source>
        <translation>导入文件失败：缺少安全域。</translation>
    </message>
    <message>
        <source>Import file failed: resolve domain key failed: %1.</source>
        <translation>导入文件失败：解析安全域密钥失败：%1。</translation>
    </message>
    <message>
        <source>Remove whitelist failed: missing kernel sarnix domain id.</source>
        <translation>移除白名单失败：缺少内核 sarnix 域 ID。</translation>
    </message>
    <message>
        <source>Remove whitelist failed: missing file hash.</source>
        <translation>移除白名单失败：缺少文件哈希。</translation>
    </message>
    <message>
        <source>Remove whitelist failed: whitelist entry not found.</source>
        <translation>移除白名单失败：未找到白名单条目。</translation>
    </message>
    <message>
        <source>Add whitelist failed: application already in whitelist.</source>
        <translation>添加白名单失败：应用已在白名单中。</translation>
    </message>
    <message>
        <source>Export failed: path not within instance root: %1.</source>
        <translation>导出失败：路径不在实例根目录内：%1。</translation>
    </message>
    <message>
        <source>Whitelist argv error: argv is empty.</source>
        <translation>白名单参数错误：参数列表为空。</translation>
    </message>
    <message>
        <source>Whitelist argv error: %1 arguments exceed the limit of %2.</source>
        <translation>白名单参数错误：%1 个参数超过上限 %2。</translation>
    </message>
    <message>
        <source>Whitelist argv error: %1 bytes exceed the limit of %2.</source>
        <translation>白名单参数错误：%1 字节超过上限 %2。</translation>
    </message>
    <message>
        <source>Whitelist argv error: file reference index %1 is out of range.</source>
        <translation>白名单参数错误：文件引用索引 %1 超出范围。</translation>
    </message>
    <message>
        <source>Whitelist argv error: argument %1 is not an absolute path: %2.</source>
        <translation>白名单参数错误：参数 %1 不是绝对路径：%2。</translation>
    </message>
    <message>
        <source>Whitelist argv error: %1 file references exceed the limit of %2.</source>
        <translation>白名单参数错误：%1 个文件引用超过上限 %2。</translation>
    </message>
    <message>
        <source>Whitelist argv error: display text of %1 bytes exceeds the limit of %2.</source>
        <translation>白名单参数错误：%1 字节的显示文本超过上限 %2。</translation>
    </message>
    <message>
        <source>Sarnix error: invalid hash length.</source>
        <translation>Sarnix 错误：哈希长度无效。</translation>
    </message>
    <message>
        <source>Sarnix error: invalid hash hex.</source>
        <translation>Sarnix 错误：哈希十六进制无效。</translation>
    </message>
    <message>
        <source>Sarnix error: path is empty.</source>
        <translation>Sarnix 错误：路径为空。</translation>
    </message>
    <message>
        <source>Sarnix error: path is too long.</source>
        <translation>Sarnix 错误：路径过长。</translation>
    </message>
    <message>
        <source>Sarnix error: invalid domain id.</source>
        <translation>Sarnix 错误：域 ID 无效。</translation>
    </message>
    <message>
        <source>Sarnix error: open /dev/sarnix failed: %1.</source>
        <translation>Sarnix 错误：打开 /dev/sarnix 失败：%1。</translation>
    </message>
    <message>
        <source>Sarnix error: ioctl %1 failed: %2.</source>
        <translation>Sarnix 错误：ioctl %1 失败：%2。</translation>
    </message>
    <message>
        <source>Sarnix error: platform unsupported.</source>
        <translation>Sarnix 错误：不支持的平台。</translation>
    </message>
    <message>
        <source>Sarnix error: argv is empty.</source>
        <translation>Sarnix 错误：参数列表为空。</translation>
    </message>
    <message>
        <source>Sarnix error: too many argv entries.</source>
        <translation>Sarnix 错误：参数条目过多。</translation>
    </message>
    <message>
        <source>Sarnix error: argv is too long.</source>
        <translation>Sarnix 错误：参数列表过长。</translation>
    </message>
    <message>
        <source>Sarnix error: too many file references.</source>
        <translation>Sarnix 错误：文件引用过多。</translation>
    </message>
    <message>
        <source>Sarnix error: file reference out of range.</source>
        <translation>Sarnix 错误：文件引用超出范围。</translation>
    </message>
    <message>
        <source>Sarnix error: invalid argv match mode.</source>
        <translation>Sarnix 错误：参数匹配模式无效。</translation>
    </message>
    <message>
        <source>Storage error: device path is empty.</source>
        <translation>存储错误：设备路径为空。</translation>
    </message>
    <message>
        <source>Storage error: cannot access device %1: %2.</source>
        <translation>存储错误：无法访问设备 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: %1 is not a block device.</source>
        <translation>存储错误：%1 不是块设备。</translation>
    </message>
    <message>
        <source>Storage error: command path is empty.</source>
        <translation>存储错误：命令路径为空。</translation>
    </message>
    <message>
        <source>Storage error: command %1 not found.</source>
        <translation>存储错误：未找到命令 %1。</translation>
    </message>
    <message>
        <source>Storage error: create pipe failed: %1.</source>
        <translation>存储错误：创建管道失败：%1。</translation>
    </message>
    <message>
        <source>Storage error: fork failed: %1.</source>
        <translation>存储错误：创建子进程失败：%1。</translation>
    </message>
    <message>
        <source>Storage error: read command output failed: %1.</source>
        <translation>存储错误：读取命令输出失败：%1。</translation>
    </message>
    <message>
        <source>Storage error: wait for command failed: %1.</source>
        <translation>存储错误：等待命令结束失败：%1。</translation>
    </message>
    <message>
        <source>Storage error: command exited abnormally.</source>
        <translation>存储错误：命令异常退出。</translation>
    </message>
    <message>
        <source>Storage error: mkfs failed with exit code %1: %2.</source>
        <translation>存储错误：mkfs 失败，退出码 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: resolve device path %1 failed.</source>
        <translation>存储错误：解析设备路径 %1 失败。</translation>
    </message>
    <message>
        <source>Storage error: device %1 is already mounted at %2.</source>
        <translation>存储错误：设备 %1 已挂载在 %2。</translation>
    </message>
    <message>
        <source>Storage error: device %1 has holders.</source>
        <translation>存储错误：设备 %1 正被占用。</translation>
    </message>
    <message>
        <source>Storage error: read volume info of %1 failed.</source>
        <translation>存储错误：读取 %1 的卷信息失败。</translation>
    </message>
    <message>
        <source>Storage error: instance disk path is empty.</source>
        <translation>存储错误：实例磁盘路径为空。</translation>
    </message>
    <message>
        <source>Storage error: instance disk %1 is not mounted.</source>
        <translation>存储错误：实例磁盘 %1 未挂载。</translation>
    </message>
    <message>
        <source>Storage error: resolve mount info of %1 failed.</source>
        <translation>存储错误：解析 %1 的挂载信息失败。</translation>
    </message>
    <message>
        <source>Storage error: %1 is not a partition mount point, it is mounted at %2.</source>
        <translation>存储错误：%1 不是分区挂载点，它挂载在 %2。</translation>
    </message>
    <message>
        <source>Storage error: mount source %1 is not a block device.</source>
        <translation>存储错误：挂载源 %1 不是块设备。</translation>
    </message>
    <message>
        <source>Storage error: instance disk %1 is not a block device.</source>
        <translation>存储错误：实例磁盘 %1 不是块设备。</translation>
    </message>
    <message>
        <source>Storage error: volume %1 is not attached at %2.</source>
        <translation>存储错误：卷 %1 未连接在 %2。</translation>
    </message>
    <message>
        <source>Storage error: the recorded path %1 now carries a different volume: expected %2, found %3. Refusing to touch it; the instance stays bound to %4.</source>
        <translation>存储错误：记录的路径 %1 现在是另一个卷：应为 %2，实际为 %3。已拒绝操作；实例仍绑定到 %4。</translation>
    </message>
    <message>
        <source>Storage error: instance code is empty.</source>
        <translation>存储错误：实例编码为空。</translation>
    </message>
    <message>
        <source>Storage error: missing domain key.</source>
        <translation>存储错误：缺少安全域密钥。</translation>
    </message>
    <message>
        <source>Storage error: mapper %1 is mounted elsewhere at %2.</source>
        <translation>存储错误：映射设备 %1 已挂载在其他位置 %2。</translation>
    </message>
    <message>
        <source>Storage error: create mount directory %1 failed: %2.</source>
        <translation>存储错误：创建挂载目录 %1 失败：%2。</translation>
    </message>
    <message>
        <source>Storage error: mount %1 on %2 failed: %3.</source>
        <translation>存储错误：将 %1 挂载到 %2 失败：%3。</translation>
    </message>
    <message>
        <source>Storage error: mount point is empty.</source>
        <translation>存储错误：挂载点为空。</translation>
    </message>
    <message>
        <source>Storage error: unmount %1 failed: %2.</source>
        <translation>存储错误：卸载 %1 失败：%2。</translation>
    </message>
    <message>
        <source>Storage error: LUKS init of %1 failed with code %2: %3.</source>
        <translation>存储错误：LUKS 初始化 %1 失败，错误码 %2：%3。</translation>
    </message>
    <message>
        <source>Storage error: LUKS format failed with code %1: %2.</source>
        <translation>存储错误：LUKS 格式化失败，错误码 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: LUKS add key failed with code %1: %2.</source>
        <translation>存储错误：LUKS 添加密钥失败，错误码 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: LUKS load header failed with code %1: %2.</source>
        <translation>存储错误：LUKS 加载头信息失败，错误码 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: LUKS activate failed with code %1: %2.</source>
        <translation>存储错误：LUKS 激活失败，错误码 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: LUKS lookup of %1 failed with code %2: %3.</source>
        <translation>存储错误：LUKS 查找 %1 失败，错误码 %2：%3。</translation>
    </message>
    <message>
        <source>Storage error: LUKS deactivate failed with code %1: %2.</source>
        <translation>存储错误：LUKS 停用失败，错误码 %1：%2。</translation>
    </message>
    <message>
        <source>Storage error: platform unsupported.</source>
        <translation>存储错误：不支持的平台。</translation>
    </message>
    <message>
        <source>Instance apply error: path is empty.</source>
        <translation>实例申请错误：路径为空。</translation>
    </message>
    <message>
        <source>Instance apply error: output is null.</source>
        <translation>实例申请错误：输出为空。</translation>
    </message>
    <message>
        <source>Instance apply error: resolve real path of %1 failed: %2.</source>
        <translation>实例申请错误：解析 %1 的真实路径失败：%2。</translation>
    </message>
    <message>
        <source>Instance apply error: /usr/bin/ldd not found.</source>
        <translation>实例申请错误：未找到 /usr/bin/ldd。</translation>
    </message>
    <message>
        <source>Instance apply error: create pipe failed: %1.</source>
        <translation>实例申请错误：创建管道失败：%1。</translation>
    </message>
    <message>
        <source>Instance apply error: fork failed: %1.</source>
        <translation>实例申请错误：创建子进程失败：%1。</translation>
    </message>
    <message>
        <source>Instance apply error: read ldd output failed: %1.</source>
        <translation>实例申请错误：读取 ldd 输出失败：%1。</translation>
    </message>
    <message>
        <source>Instance apply error: wait for ldd failed: %1.</source>
        <translation>实例申请错误：等待 ldd 结束失败：%1。</translation>
    </message>
    <message>
        <source>Instance apply error: ldd exited abnormally.</source>
        <translation>实例申请错误：ldd 异常退出。</translation>
    </message>
    <message>
        <source>Instance apply error: ldd failed with exit code %1: %2.</source>
        <translation>实例申请错误：ldd 失败，退出码 %1：%2。</translation>
    </message>
    <message>
        <source>Instance apply error: dependency %1 not found.</source>
        <translation>实例申请错误：未找到依赖 %1。</translation>
    </message>
    <message>
        <source>Instance apply error: file %1 not found.</source>
        <translation>实例申请错误：未找到文件 %1。</translation>
    </message>
    <message>
        <source>Instance apply error: read size of %1 failed.</source>
        <translation>实例申请错误：读取 %1 的大小失败。</translation>
    </message>
    <message>
        <source>Instance apply error: hash of %1 failed.</source>
        <translation>实例申请错误：计算 %1 的哈希失败。</translation>
    </message>
    <message>
        <source>Instance apply error: platform unsupported.</source>
        <translation>实例申请错误：不支持的平台。</translation>
    </message>
    <message>
        <source>Updater error: invalid data array.</source>
        <translation>更新错误：数据数组无效。</translation>
    </message>
    <message>
        <source>Updater error: merge failed.</source>
        <translation>更新错误：合并失败。</translation>
    </message>
    <message>
        <source>Updater error: missing applyCode.</source>
        <translation>更新错误：缺少 applyCode。</translation>
    </message>
    <message>
        <source>Updater error: invalid isDeleted.</source>
        <translation>更新错误：isDeleted 无效。</translation>
    </message>
    <message>
        <source>Updater error: load audit failed.</source>
        <translation>更新错误：加载审核记录失败。</translation>
    </message>
    <message>
        <source>Updater error: save audit failed.</source>
        <translation>更新错误：保存审核记录失败。</translation>
    </message>
    <message>
        <source>Updater error: delete audit failed.</source>
        <translation>更新错误：删除审核记录失败。</translation>
    </message>
    <message>
        <source>Updater error: missing applyType.</source>
        <translation>更新错误：缺少 applyType。</translation>
    </message>
    <message>
        <source>Updater error: invalid applyType.</source>
        <translation>更新错误：applyType 无效。</translation>
    </message>
    <message>
        <source>Updater error: missing domainCode.</source>
        <translation>更新错误：缺少 domainCode。</translation>
    </message>
    <message>
        <source>Updater error: invalid domainCode.</source>
        <translation>更新错误：domainCode 无效。</translation>
    </message>
    <message>
        <source>Updater error: missing instanceCode.</source>
        <translation>更新错误：缺少 instanceCode。</translation>
    </message>
    <message>
        <source>Updater error: invalid instanceCode.</source>
        <translation>更新错误：instanceCode 无效。</translation>
    </message>
    <message>
        <source>Updater error: missing authUserId.</source>
        <translation>更新错误：缺少 authUserId。</translation>
    </message>
    <message>
        <source>Updater error: invalid authUserId.</source>
        <translation>更新错误：authUserId 无效。</translation>
    </message>
    <message>
        <source>Updater error: invalid fileList.</source>
        <translation>更新错误：fileList 无效。</translation>
    </message>
    <message>
        <source>Updater error: invalid file object.</source>
        <translation>更新错误：文件对象无效。</translation>
    </message>
    <message>
        <source>Updater error: missing fileCode.</source>
        <translation>更新错误：缺少 fileCode。</translation>
    </message>
    <message>
        <source>Updater error: load domain failed.</source>
        <translation>更新错误：加载安全域失败。</translation>
    </message>
    <message>
        <source>Updater error: save domain failed.</source>
        <translation>更新错误：保存安全域失败。</translation>
    </message>
    <message>
        <source>Updater error: invalid domainPriKey.</source>
        <translation>更新错误：domainPriKey 无效。</translation>
    </message>
    <message>
        <source>Updater error: invalid remarks.</source>
        <translation>更新错误：remarks 无效。</translation>
    </message>
    <message>
        <source>Updater error: invalid createTime.</source>
        <translation>更新错误：createTime 无效。</translation>
    </message>
    <message>
        <source>Updater error: invalid updateTime.</source>
        <translation>更新错误：updateTime 无效。</translation>
    </message>
    <message>
        <source>Updater error: delete instance failed.</source>
        <translation>更新错误：删除实例失败。</translation>
    </message>
    <message>
        <source>Updater error: load instance failed.</source>
        <translation>更新错误：加载实例失败。</translation>
    </message>
    <message>
        <source>Updater error: save instance failed.</source>
        <translation>更新错误：保存实例失败。</translation>
    </message>
    <message>
        <source>Updater error: load message failed.</source>
        <translation>更新错误：加载消息失败。</translation>
    </message>
    <message>
        <source>Updater error: save message failed.</source>
        <translation>更新错误：保存消息失败。</translation>
    </message>
    <message>
        <source>Updater error: delete message failed.</source>
        <translation>更新错误：删除消息失败。</translation>
    </message>
    <message>
        <source>Updater error: invalid volumnSize.</source>
        <translation>更新错误：volumnSize 无效。</translation>
    </message>
    <message>
        <source>Updater error: invalid extra.</source>
        <translation>更新错误：extra 无效。</translation>
    </message>
    <message>
        <source>Updater error: missing %1.</source>
        <translation>更新错误：缺少 %1。</translation>
    </message>
    <message>
        <source>Updater error: invalid %1.</source>
        <translation>更新错误：%1 无效。</translation>
    </message>
    <message>
        <source>Change user DB path failed: user %1 not found for server %2.</source>
        <translation>更改用户数据库路径失败：在服务器 %2 上未找到用户 %1。</translation>
    </message>
    <message>
        <source>Change user DB path failed: %1: %2.</source>
        <translation>更改用户数据库路径失败：%1：%2。</translation>
    </message>
    <message>
        <source>Change user DB path failed: migration is already in progress for user %1.</source>
        <translation>更改用户数据库路径失败：用户 %1 的迁移正在进行中。</translation>
    </message>
    <message>
        <source>Encrypt file failed: source file path is empty.</source>
        <translation>加密文件失败：源文件路径为空。</translation>
    </message>
    <message>
        <source>Encrypt file failed: destination file path is empty.</source>
        <translation>加密文件失败：目标文件路径为空。</translation>
    </message>
    <message>
        <source>Encrypt file failed: key is empty.</source>
        <translation>加密文件失败：密钥为空。</translation>
    </message>
    <message>
        <source>Decrypt file failed: source file path is empty.</source>
        <translation>解密文件失败：源文件路径为空。</translation>
    </message>
    <message>
        <source>Decrypt file failed: destination file path is empty.</source>
        <translation>解密文件失败：目标文件路径为空。</translation>
    </message>
    <message>
        <source>Decrypt file failed: key is empty.</source>
        <translation>解密文件失败：密钥为空。</translation>
    </message>
    <message>
        <source>Access domain database error. Error code is %1, path is %2, SQL is %3, and message is %4.</source>
        <translation>访问安全域数据库出错。错误码为 %1，路径为 %2，SQL 为 %3，消息为 %4。</translation>
    </message>
    <message>
        <source>Domain DB encryption failed: meta_db_path is required to store the wrapped encryption key.</source>
        <translation>安全域数据库加密失败：需要 meta_db_path 来保存封装的加密密钥。</translation>
    </message>
    <message>
        <source>Domain DB encryption failed: OpenBao request timed out.</source>
        <translation>安全域数据库加密失败：OpenBao 请求超时。</translation>
    </message>
    <message>
        <source>Domain DB encryption failed: base64 decode of data key plaintext failed.</source>
        <translation>安全域数据库加密失败：数据密钥明文 base64 解码失败。</translation>
    </message>
    <message>
        <source>Domain DB encryption failed: unable to access meta DB at %1.</source>
        <translation>安全域数据库加密失败：无法访问位于 %1 的元数据库。</translation>
    </message>
    <message>
        <source>Domain DB at %1 is encrypted but its wrapped key is missing; refusing to open it unencrypted.</source>
        <translation>位于 %1 的安全域数据库已加密，但缺少其封装密钥；拒绝以未加密方式打开。</translation>
    </message>
    <message>
        <source>Recover instance failed: instance code is empty.</source>
        <translation>恢复实例失败：实例编码为空。</translation>
    </message>
    <message>
        <source>Recover instance failed: instance is not running.</source>
        <translation>恢复实例失败：实例未在运行。</translation>
    </message>
    <message>
        <source>Recover instance failed: %1 is already mounted at %2.</source>
        <translation>恢复实例失败：%1 已挂载在 %2。</translation>
    </message>
    <message>
        <source>Save encrypt record failed.</source>
        <translation>保存加密记录失败。</translation>
    </message>
    <message>
        <source>Load encrypt records failed.</source>
        <translation>加载加密记录失败。</translation>
    </message>
    <message>
        <source>Save transfer record failed.</source>
        <translation>保存传输记录失败。</translation>
    </message>
    <message>
        <source>Load transfer records failed.</source>
        <translation>加载传输记录失败。</translation>
    </message>
    <message>
        <source>Delete transfer record failed.</source>
        <translation>删除传输记录失败。</translation>
    </message>
    <message>
        <source>Transfer record %1 not found.</source>
        <translation>未找到传输记录 %1。</translation>
    </message>
    <message>
        <source>The domain name must be %1 to %2 characters long.</source>
        <translation>安全域名称长度须为 %1 到 %2 个字符。</translation>
    </message>
    <message>
        <source>The domain name may only contain letters, digits, &quot;-&quot;, &quot;_&quot; and Chinese characters.</source>
        <translation>安全域名称只能包含字母、数字、“-”、“_”和中文字符。</translation>
    </message>
    <message>
        <source>The %1 must not exceed %2 characters.</source>
        <translation>%1 不能超过 %2 个字符。</translation>
    </message>
    <message>
        <source>Storage error: mapper %1 is not backed by %2.</source>
        <translation>存储错误：映射设备 %1 的后端不是 %2。</translation>
    </message>
    <message>
        <source>Storage error: instance disk %1 changed: device %2 carries %3, expected %4.</source>
        <translation>存储错误：实例磁盘 %1 已变化：设备 %2 上是 %3，应为 %4。</translation>
    </message>
    <message>
        <source>Storage error: bind volume id of %1 failed.</source>
        <translation>存储错误：绑定 %1 的卷 ID 失败。</translation>
    </message>
    <message>
        <source>Storage error: volume id is empty.</source>
        <translation>存储错误：卷 ID 为空。</translation>
    </message>
    <message>
        <source>Delete instance warning: instance %1 has no bound volume, its disk is left untouched.</source>
        <translation>删除实例警告：实例 %1 没有绑定的卷，其磁盘未做处理。</translation>
    </message>
    <message>
        <source>Delete instance failed: the instance disk is unreachable.</source>
        <translation>删除实例失败：无法访问实例磁盘。</translation>
    </message>
    <message>
        <source>Storage error: signature probe of %1 failed with exit code %2: %3.</source>
        <translation>存储错误：探测 %1 的签名失败，退出码 %2：%3。</translation>
    </message>
    <message>
        <source>Storage error: %1 carries an unsupported signature %2.</source>
        <translation>存储错误：%1 带有不支持的签名 %2。</translation>
    </message>
    <message>
        <source>Storage error: %1 carries ambiguous signatures: %2.</source>
        <translation>存储错误：%1 带有多个不明确的签名：%2。</translation>
    </message>
    <message>
        <source>Storage error: pre-bound volume %1 is not attached at %2.</source>
        <translation>存储错误：预绑定的卷 %1 未连接在 %2。</translation>
    </message>
    <message>
        <source>Storage error: %1 does not carry the pre-bound volume: expected %2, found %3 of type %4.</source>
        <translation>存储错误：%1 上不是预绑定的卷：应为 %2，实际为类型 %4 的 %3。</translation>
    </message>
    <message>
        <source>Storage error: persist phase %1 for %2 failed.</source>
        <translation>存储错误：保存 %2 的阶段 %1 失败。</translation>
    </message>
    <message>
        <source>Storage error: invalid volume phase %1.</source>
        <translation>存储错误：卷阶段 %1 无效。</translation>
    </message>
    <message>
        <source>Storage error: mapper %1 of volume %2 is missing.</source>
        <translation>存储错误：卷 %2 的映射设备 %1 不存在。</translation>
    </message>
    <message>
        <source>Storage error: backing of mapper %1 cannot be verified: %2.</source>
        <translation>存储错误：无法验证映射设备 %1 的后端：%2。</translation>
    </message>
    <message>
        <source>Storage error: format state of %1 is unknown.</source>
        <translation>存储错误：%1 的格式化状态未知。</translation>
    </message>
    <message>
        <source>Storage error: device %1 is still in use.</source>
        <translation>存储错误：设备 %1 仍在使用中。</translation>
    </message>
    <message>
        <source>Storage error: unbound mapper %1 is present for %2.</source>
        <translation>存储错误：存在 %2 的未绑定映射设备 %1。</translation>
    </message>
    <message>
        <source>Save instance volume binding failed.</source>
        <translation>保存实例卷绑定失败。</translation>
    </message>
    <message>
        <source>Load instance volume binding failed.</source>
        <translation>加载实例卷绑定失败。</translation>
    </message>
    <message>
        <source>Delete instance volume binding failed.</source>
        <translation>删除实例卷绑定失败。</translation>
    </message>
    <message>
        <source>Instance volume binding contains invalid phase %1.</source>
        <translation>实例卷绑定包含无效阶段 %1。</translation>
    </message>
    <message>
        <source>Instance volume binding conflicts with an existing binding.</source>
        <translation>实例卷绑定与已有绑定冲突。</translation>
    </message>
    <message>
        <source>Reserve instance volume UUID failed.</source>
        <translation>预留实例卷 UUID 失败。</translation>
    </message>
    <message>
        <source>Delete instance failed locally because volume %1 could not be quarantined.</source>
        <translation>由于卷 %1 无法隔离，本地删除实例失败。</translation>
    </message>
    <message>
        <source>Storage error: instance code %1 is not valid: it must be 1 to 128 ASCII letters, digits, &quot;-&quot; or &quot;_&quot;.</source>
        <translation>存储错误：实例代码 %1 无效，只能由 1 到 128 个 ASCII 字母、数字、“-”或“_”组成。</translation>
    </message>
    <message>
        <source>Soketi error: WebSocket handshake response is too large.</source>
        <translation>Soketi 错误：WebSocket 握手应答过大。</translation>
    </message>
</context>
</TS>
