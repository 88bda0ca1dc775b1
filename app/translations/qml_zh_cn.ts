<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
    <context>
        <name>AboutPage</name>
        <message>
            <source>About</source>
            <translation>关于</translation>
        </message>
        <message>
            <source>Cindrel Console</source>
            <translation>Cindrel 控制台</translation>
        </message>
        <message>
            <source>Current Version: </source>
            <translation>当前版本：</translation>
        </message>
        <message>
            <source>Check for Updates</source>
            <translation>检查更新</translation>
        </message>
        <message>
            <source>User Agreement</source>
            <translation>用户协议</translation>
        </message>
        <message>
            <source>Version History</source>
            <translation>历史版本</translation>
        </message>
        <message>
            <source>Copyright © Cindrel. All rights reserved.</source>
            <translation>版权所有 © Cindrel。保留所有权利。</translation>
        </message>
        <message>
            <source>Data protected by this console stays under the control of its security domain.</source>
            <translation>由本控制台保护的数据始终处于其安全域的控制之下。</translation>
        </message>
    </context>
    <context>
        <name>ArrearsManager</name>
        <message>
            <source>Failed to parse arrears status</source>
            <translation>解析欠费状态失败</translation>
        </message>
        <message>
            <source>Failed to get arrears status</source>
            <translation>获取欠费状态失败</translation>
        </message>
        <message>
            <source>The billing status reply is too large</source>
            <translation>欠费状态应答过大</translation>
        </message>
        <message>
            <source>Connection timed out, please check your network and try again</source>
            <translation>连接超时，请检查网络后重试</translation>
        </message>
    </context>
    <context>
        <name>CasdoorHelper</name>
        <message>
            <source>Authorization code is empty</source>
            <translation>授权码为空</translation>
        </message>
        <message>
            <source>Login state error, please try again</source>
            <translation>登录状态异常，请重试</translation>
        </message>
        <message>
            <source>Login state verification failed, please try again</source>
            <translation>登录状态校验失败，请重试</translation>
        </message>
        <message>
            <source>Server response error, please try again</source>
            <translation>服务器响应异常，请重试</translation>
        </message>
        <message>
            <source>Login failed</source>
            <translation>登录失败</translation>
        </message>
        <message>
            <source>Failed to get user info</source>
            <translation>获取用户信息失败</translation>
        </message>
        <message>
            <source>Failed to get user info: missing required fields</source>
            <translation>获取用户信息失败：缺少必要字段</translation>
        </message>
        <message>
            <source>Login timed out, please try again</source>
            <translation>登录超时，请重试</translation>
        </message>
        <message>
            <source>The sign-on server returned no authorization code, please try again</source>
            <translation>单点登录服务器未返回授权码，请重试</translation>
        </message>
        <message>
            <source>Username cannot be empty</source>
            <translation>用户名不能为空</translation>
        </message>
        <message>
            <source>Not logged in, cannot search user</source>
            <translation>未登录，无法查询用户</translation>
        </message>
        <message>
            <source>User not found</source>
            <translation>查询用户不存在</translation>
        </message>
        <message>
            <source>Failed to parse user info</source>
            <translation>解析用户信息失败</translation>
        </message>
        <message>
            <source>The user search reply is too large</source>
            <translation>用户查询应答过大</translation>
        </message>
        <message>
            <source>Search result missing required fields, please contact admin</source>
            <translation>查询结果缺少必填字段，请联系管理员</translation>
        </message>
        <message>
            <source>Cannot connect to auth server, please check your network and try again</source>
            <translation>无法连接认证服务器，请检查网络后重试</translation>
        </message>
        <message>
            <source>Cannot resolve server address, please check your network</source>
            <translation>无法解析服务器地址，请检查网络连接</translation>
        </message>
        <message>
            <source>Connection timed out, please check your network and try again</source>
            <translation>连接超时，请检查网络后重试</translation>
        </message>
        <message>
            <source>SSL verification failed, please check your network environment</source>
            <translation>SSL 安全验证失败，请检查网络环境</translation>
        </message>
        <message>
            <source>Network error, please check your network and try again</source>
            <translation>网络错误，请检查网络后重试</translation>
        </message>
    </context>
    <context>
        <name>CustomerServiceDialog</name>
        <message>
            <source>Contact Customer Service</source>
            <translation>联系客服</translation>
        </message>
    </context>
    <context>
        <name>SupportChatView</name>
        <message>
            <source>Loading customer service...</source>
            <translation>正在加载客服...</translation>
        </message>
        <message>
            <source>Customer service could not be loaded. Please check your network, then close this window and open it again.</source>
            <translation>客服加载失败，请检查网络后关闭此窗口并重新打开。</translation>
        </message>
    </context>
    <context>
        <name>EncryptFailurePopup</name>
        <message>
            <source>Encryption Failed</source>
            <translation>加密失败</translation>
        </message>
        <message>
            <source>File encryption failed. Reason: </source>
            <translation>文件加密失败。原因：</translation>
        </message>
        <message>
            <source> You may try encrypting again or contact support for help.</source>
            <translation> 您可以尝试重新加密或联系客服获取帮助。</translation>
        </message>
        <message>
            <source>Contact Support</source>
            <translation>联系客服</translation>
        </message>
        <message>
            <source>Retry</source>
            <translation>重试</translation>
        </message>
    </context>
    <context>
        <name>EncryptFileDialog</name>
        <message>
            <source> (encrypted)</source>
            <translation>（已加密）</translation>
        </message>
        <message>
            <source> (already in list)</source>
            <translation>（已在列表中）</translation>
        </message>
        <message>
            <source>Security domain public key not found</source>
            <translation>未找到安全域公钥</translation>
        </message>
        <message>
            <source>No files to encrypt</source>
            <translation>没有待加密的文件</translation>
        </message>
        <message>
            <source>Failed to generate encrypted file save path</source>
            <translation>生成加密文件保存路径失败</translation>
        </message>
        <message>
            <source>Encryption failed</source>
            <translation>加密失败</translation>
        </message>
        <message>
            <source>Partially completed: %1 succeeded, %2 failed</source>
            <translation>部分完成：%1 个成功，%2 个失败</translation>
        </message>
        <message>
            <source>Encryption cancelled</source>
            <translation>加密已取消</translation>
        </message>
        <message>
            <source>Encrypt Files to This Security Domain</source>
            <translation>加密文件到此安全域</translation>
        </message>
        <message>
            <source>Files to Encrypt</source>
            <translation>待加密文件</translation>
        </message>
        <message>
            <source>Please select files to encrypt</source>
            <translation>请选择要加密的文件</translation>
        </message>
        <message>
            <source>Save Path for Encrypted Files</source>
            <translation>加密文件保存路径</translation>
        </message>
        <message>
            <source>Select save path</source>
            <translation>选择保存路径</translation>
        </message>
        <message>
            <source>Encrypting (</source>
            <translation>正在加密（</translation>
        </message>
        <message>
            <source>Encrypting...</source>
            <translation>正在加密...</translation>
        </message>
        <message>
            <source>Partially completed</source>
            <translation>部分完成</translation>
        </message>
        <message>
            <source>Encryption completed</source>
            <translation>加密完成</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>Encrypt Files</source>
            <translation>加密文件</translation>
        </message>
        <message>
            <source>Security domain is deactivated, this operation is not supported</source>
            <translation>安全域已停用，不支持此操作</translation>
        </message>
        <message>
            <source>Select File</source>
            <translation>选择文件</translation>
        </message>
        <message>
            <source>Select Save Path</source>
            <translation>选择保存路径</translation>
        </message>
        <message>
            <source>The following files are already in the list</source>
            <translation>以下文件已在列表中</translation>
        </message>
        <message>
            <source>Got it</source>
            <translation>知道了</translation>
        </message>
    </context>
    <context>
        <name>EncryptSuccessPopup</name>
        <message>
            <source>Encryption Successful</source>
            <translation>加密成功</translation>
        </message>
        <message>
            <source>File encryption successful! You can send the encrypted file to the recipient. After importing it into their security domain instance, they will be able to use it normally.</source>
            <translation>文件加密成功！您可以将加密文件发送给接收方，对方将其导入安全域实例后即可正常使用。</translation>
        </message>
        <message>
            <source>View Encrypted File Guide</source>
            <translation>查看加密文件使用指南</translation>
        </message>
        <message>
            <source>Open File Save Directory</source>
            <translation>打开文件保存目录</translation>
        </message>
        <message>
            <source>Transfer File</source>
            <translation>传输文件</translation>
        </message>
    </context>
    <context>
        <name>FileDialog</name>
        <message>
            <source>File name</source>
            <translation>文件名</translation>
        </message>
        <message>
            <source>Filter</source>
            <translation>筛选器</translation>
        </message>
    </context>
    <context>
        <name>FileTransferBridge</name>
        <message>
            <source>A file transfer is already in progress.</source>
            <translation>已有文件正在传输。</translation>
        </message>
        <message>
            <source>File transfer is not configured for this server.</source>
            <translation>当前服务器未配置文件传输。</translation>
        </message>
        <message>
            <source>File not found: %1</source>
            <translation>文件不存在：%1</translation>
        </message>
        <message>
            <source>The file transfer could not be started.</source>
            <translation>无法启动文件传输。</translation>
        </message>
    </context>
    <context>
        <name>MessageCenter</name>
        <message>
            <source>Messages</source>
            <translation>消息中心</translation>
        </message>
        <message>
            <source>All</source>
            <translation>全部</translation>
        </message>
        <message>
            <source>Unread</source>
            <translation>未读</translation>
        </message>
        <message>
            <source>Mark All Read</source>
            <translation>全部已读</translation>
        </message>
        <message>
            <source>No unread messages</source>
            <translation>暂无未读消息</translation>
        </message>
        <message>
            <source>No messages</source>
            <translation>暂无消息</translation>
        </message>
        <message>
            <source>Delete Message</source>
            <translation>删除消息</translation>
        </message>
        <message>
            <source>Are you sure you want to delete this message?</source>
            <translation>确定要删除这条消息吗？</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>Delete</source>
            <translation>删除</translation>
        </message>
    </context>
    <context>
        <name>SendToCliDialog</name>
        <message>
            <source>File Transfer</source>
            <translation>文件传输</translation>
        </message>
        <message>
            <source>Pickup Code (valid for 1 hour)</source>
            <translation>取件码（1 小时内有效）</translation>
        </message>
        <message>
            <source>Awaiting Receipt</source>
            <translation>等待接收</translation>
        </message>
        <message>
            <source>Transferring</source>
            <translation>传输中</translation>
        </message>
        <message>
            <source>Transfer Complete</source>
            <translation>传输完成</translation>
        </message>
        <message>
            <source>Transfer Interrupted</source>
            <translation>传输中断</translation>
        </message>
        <message>
            <source>The recipient needs to run the following command in the %1 to complete the file transfer.</source>
            <translation>接收方需要在%1中运行以下命令以完成文件传输。</translation>
        </message>
        <message>
            <source>Security Domain Instance</source>
            <translation>安全域实例</translation>
        </message>
        <message>
            <source>Remaining %1</source>
            <translation>剩余 %1</translation>
        </message>
        <message>
            <source>Download Speed %1</source>
            <translation>下载速度 %1</translation>
        </message>
    </context>
    <context>
        <name>SettingsPage</name>
        <message>
            <source>Cache directory updated, new tasks will use it immediately</source>
            <translation>缓存目录已更新，新任务将立即使用</translation>
        </message>
        <message>
            <source>Failed to set path, please check directory permissions</source>
            <translation>设置路径失败，请检查目录权限</translation>
        </message>
        <message>
            <source>Failed to open directory, please check if path is accessible</source>
            <translation>打开目录失败，请检查路径是否可访问</translation>
        </message>
        <message>
            <source>Cache cleared:</source>
            <translation>已清理缓存：</translation>
        </message>
        <message>
            <source>Settings</source>
            <translation>设置</translation>
        </message>
        <message>
            <source>Language</source>
            <translation>语言</translation>
        </message>
        <message>
            <source>Interface Language:</source>
            <translation>界面语言：</translation>
        </message>
        <message>
            <source>Storage Path</source>
            <translation>存储路径</translation>
        </message>
        <message>
            <source>Default Cache Path:</source>
            <translation>默认缓存路径：</translation>
        </message>
        <message>
            <source>Change Path</source>
            <translation>更改路径</translation>
        </message>
        <message>
            <source>Open Path</source>
            <translation>打开路径</translation>
        </message>
        <message>
            <source>Clear Cache</source>
            <translation>清理缓存</translation>
        </message>
        <message>
            <source>approx.</source>
            <translation>约</translation>
        </message>
        <message>
            <source>Select Cache Directory</source>
            <translation>选择缓存目录</translation>
        </message>
    </context>
    <context>
        <name>UpdateManager</name>
        <message>
            <source>Invalid download URL</source>
            <translation>无效的下载地址</translation>
        </message>
        <message>
            <source>Cannot create download file</source>
            <translation>无法创建下载文件</translation>
        </message>
        <message>
            <source>Download error: %1</source>
            <translation>下载出错: %1</translation>
        </message>
        <message>
            <source>Installer file not found, please download again</source>
            <translation>安装文件不存在，请重新下载</translation>
        </message>
        <message>
            <source>Cannot launch installer, please install manually.
Location: %1</source>
            <translation>无法启动安装程序，请尝试手动安装。
位置: %1</translation>
        </message>
        <message>
            <source>Failed to check for updates</source>
            <translation>检查更新失败</translation>
        </message>
        <message>
            <source>Invalid server response format</source>
            <translation>服务器响应格式错误</translation>
        </message>
        <message>
            <source>The version check reply is too large</source>
            <translation>版本检查应答过大</translation>
        </message>
        <message>
            <source>Server error: HTTP %1</source>
            <translation>服务器返回错误: HTTP %1</translation>
        </message>
        <message>
            <source>Cannot resolve server address, please check your network</source>
            <translation>无法解析服务器地址，请检查网络连接</translation>
        </message>
        <message>
            <source>Connection timed out, please check your network and try again</source>
            <translation>连接超时，请检查网络后重试</translation>
        </message>
        <message>
            <source>SSL verification failed, please check your network environment</source>
            <translation>SSL 安全验证失败，请检查网络环境</translation>
        </message>
        <message>
            <source>Network error, please check your network and try again</source>
            <translation>网络错误，请检查网络后重试</translation>
        </message>
        <message>
            <source>The installer failed its signature check and was deleted, please download again</source>
            <translation>安装程序未通过签名校验，已删除，请重新下载</translation>
        </message>
        <message>
            <source>the file on disk does not match the server's</source>
            <translation>本地文件与服务器上的文件不一致</translation>
        </message>
        <message>
            <source>incomplete download</source>
            <translation>下载不完整</translation>
        </message>
        <message>
            <source>the installer is larger than %1 bytes</source>
            <translation>安装程序超过 %1 字节</translation>
        </message>
        <message>
            <source>the server's reply header is too large</source>
            <translation>服务器应答头过大</translation>
        </message>
        <message>
            <source>the installer's signature could not be fetched</source>
            <translation>无法获取安装程序的签名</translation>
        </message>
        <message>
            <source>the installer failed its signature check</source>
            <translation>安装程序未通过签名校验</translation>
        </message>
        <message>
            <source>This build cannot install updates. Please get the new version from the official website.</source>
            <translation>此版本的客户端无法安装更新，请前往官网获取新版本。</translation>
        </message>
    </context>
    <context>
        <name>CdrcBridge</name>
        <message>
            <source>Security domain creation failed</source>
            <translation>安全域创建失败</translation>
        </message>
    </context>
    <context>
        <name>BaseButton</name>
        <message>
            <source>Loading...</source>
            <translation>加载中...</translation>
        </message>
    </context>
    <context>
        <name>CasdoorWebView</name>
        <message>
            <source>Signing in...</source>
            <translation>正在登录...</translation>
        </message>
        <message>
            <source>Loading sign-in page...</source>
            <translation>正在加载登录页面...</translation>
        </message>
    </context>
    <context>
        <name>AddVisibleUserDialog</name>
        <message>
            <source>User not found</source>
            <translation>未找到该用户</translation>
        </message>
        <message>
            <source>Add Visible User</source>
            <translation>添加可见用户</translation>
        </message>
        <message>
            <source>Network request timed out, please check your connection and retry</source>
            <translation>网络请求超时，请检查网络连接后重试</translation>
        </message>
        <message>
            <source>Query result is missing required fields, please contact administrator</source>
            <translation>查询结果缺少必要字段，请联系管理员</translation>
        </message>
        <message>
            <source>You cannot add yourself as a visible user</source>
            <translation>不能将自己添加为可见用户</translation>
        </message>
        <message>
            <source>Brenvo ID:</source>
            <translation>Brenvo ID：</translation>
        </message>
        <message>
            <source>Please enter the other party&apos;s Brenvo ID to add as visible user</source>
            <translation>请输入要添加为可见用户的对方 Brenvo ID</translation>
        </message>
        <message>
            <source>What is Brenvo ID?</source>
            <translation>什么是 Brenvo ID？</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>Add</source>
            <translation>添加</translation>
        </message>
        <message>
            <source>Security domain is deactivated, this operation is not supported</source>
            <translation>安全域已停用，不支持此操作</translation>
        </message>
    </context>
    <context>
        <name>PayerSelector</name>
        <message>
            <source>Creating a security domain instance will incur fees (1 CNY/GB·Month). The fees can be borne by the security domain creator or the instance user.</source>
            <translation>创建安全域实例会产生费用（1 元/GB·月），费用可由安全域创建者或实例使用者承担。</translation>
        </message>
        <message>
            <source>Cost Bearer:</source>
            <translation>费用承担方：</translation>
        </message>
        <message>
            <source>Creator</source>
            <translation>创建者</translation>
        </message>
        <message>
            <source>User</source>
            <translation>使用者</translation>
        </message>
    </context>
    <context>
        <name>SecurityDomainForm</name>
        <message>
            <source>Name must be between 2 and 32 characters</source>
            <translation>名称长度须为 2 到 32 个字符</translation>
        </message>
        <message>
            <source>Name contains illegal characters, only Chinese, English, numbers, _ and - are supported</source>
            <translation>名称包含非法字符，仅支持中文、英文、数字、_ 和 -</translation>
        </message>
        <message>
            <source>Create Security Domain</source>
            <translation>创建安全域</translation>
        </message>
        <message>
            <source>Security Domain Name:</source>
            <translation>安全域名称：</translation>
        </message>
        <message>
            <source>Please enter security domain name</source>
            <translation>请输入安全域名称</translation>
        </message>
        <message>
            <source>Description:</source>
            <translation>描述：</translation>
        </message>
        <message>
            <source>Please describe the security domain&apos;s purpose so other users can understand it.</source>
            <translation>请描述安全域的用途，以便其他用户了解。</translation>
        </message>
        <message>
            <source>Creating...</source>
            <translation>创建中...</translation>
        </message>
    </context>
    <context>
        <name>VisibleUserTable</name>
        <message>
            <source>Visible Users:</source>
            <translation>可见用户：</translation>
        </message>
        <message>
            <source>Add Visible User</source>
            <translation>添加可见用户</translation>
        </message>
        <message>
            <source>Account</source>
            <translation>账号</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>名称</translation>
        </message>
        <message>
            <source>Actions</source>
            <translation>操作</translation>
        </message>
        <message>
            <source>Remove</source>
            <translation>移除</translation>
        </message>
    </context>
    <context>
        <name>RequestTableCard</name>
        <message>
            <source>View</source>
            <translation>查看</translation>
        </message>
    </context>
    <context>
        <name>DomainInstancesCard</name>
        <message>
            <source>Related Security Domain Instances</source>
            <translation>相关安全域实例</translation>
        </message>
        <message>
            <source>Applicant</source>
            <translation>申请人</translation>
        </message>
        <message>
            <source>Instance Name</source>
            <translation>实例名称</translation>
        </message>
        <message>
            <source>Creation Time</source>
            <translation>创建时间</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Actions</source>
            <translation>操作</translation>
        </message>
    </context>
    <context>
        <name>DomainWhitelistAuditCard</name>
        <message>
            <source>App Whitelist Review</source>
            <translation>应用白名单审核</translation>
        </message>
        <message>
            <source>App ID</source>
            <translation>申请编号</translation>
        </message>
        <message>
            <source>Applicant</source>
            <translation>申请人</translation>
        </message>
        <message>
            <source>App Name</source>
            <translation>应用名称</translation>
        </message>
        <message>
            <source>Instance</source>
            <translation>实例</translation>
        </message>
        <message>
            <source>Application Time</source>
            <translation>申请时间</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Actions</source>
            <translation>操作</translation>
        </message>
    </context>
    <context>
        <name>DomainExportAuditCard</name>
        <message>
            <source>File Export Review</source>
            <translation>文件导出审核</translation>
        </message>
        <message>
            <source>App ID</source>
            <translation>申请编号</translation>
        </message>
        <message>
            <source>Applicant</source>
            <translation>申请人</translation>
        </message>
        <message>
            <source>File Name</source>
            <translation>文件名</translation>
        </message>
        <message>
            <source>File Size</source>
            <translation>文件大小</translation>
        </message>
        <message>
            <source>Instance</source>
            <translation>实例</translation>
        </message>
        <message>
            <source>Application Time</source>
            <translation>申请时间</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Actions</source>
            <translation>操作</translation>
        </message>
    </context>
    <context>
        <name>InstantiationHelpDialog</name>
        <message>
            <source># Add APT source</source>
            <translation># 添加 APT 软件源</translation>
        </message>
        <message>
            <source># Update package index</source>
            <translation># 更新软件包索引</translation>
        </message>
        <message>
            <source># Install client</source>
            <translation># 安装客户端</translation>
        </message>
        <message>
            <source># Step 1: Login</source>
            <translation># 第 1 步：登录</translation>
        </message>
        <message>
            <source># Step 2: List visible security domains</source>
            <translation># 第 2 步：列出可见的安全域</translation>
        </message>
        <message>
            <source># Step 3: Apply for instance creation</source>
            <translation># 第 3 步：申请创建实例</translation>
        </message>
        <message>
            <source># Step 4: Start authorized instance</source>
            <translation># 第 4 步：启动已授权的实例</translation>
        </message>
        <message>
            <source>Security Domain Instantiation</source>
            <translation>安全域实例化</translation>
        </message>
        <message>
            <source>Instantiation is available in the Linux CLI client.</source>
            <translation>实例化功能可在 Linux 命令行客户端中使用。</translation>
        </message>
        <message>
            <source>1. Install the CLI client</source>
            <translation>1. 安装命令行客户端</translation>
        </message>
        <message>
            <source>2. Security domain usage workflow</source>
            <translation>2. 安全域使用流程</translation>
        </message>
        <message>
            <source>View full documentation</source>
            <translation>查看完整文档</translation>
        </message>
    </context>
    <context>
        <name>RequestDetailDialog</name>
        <message>
            <source>Reject</source>
            <translation>拒绝</translation>
        </message>
        <message>
            <source>Approve</source>
            <translation>批准</translation>
        </message>
    </context>
    <context>
        <name>InstanceDetailDialog</name>
        <message>
            <source>Security Domain Instance Application Details</source>
            <translation>安全域实例申请详情</translation>
        </message>
        <message>
            <source>Security Domain Instance Details</source>
            <translation>安全域实例详情</translation>
        </message>
        <message>
            <source>Instance No.</source>
            <translation>实例编号</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Creator</source>
            <translation>创建者</translation>
        </message>
        <message>
            <source>Security Domain Instance Size</source>
            <translation>安全域实例大小</translation>
        </message>
        <message>
            <source>Application Time</source>
            <translation>申请时间</translation>
        </message>
        <message>
            <source>Authorized Until</source>
            <translation>授权有效期至</translation>
        </message>
    </context>
    <context>
        <name>AppWhitelistDetailDialog</name>
        <message>
            <source>Command line</source>
            <translation>命令行</translation>
        </message>
        <message>
            <source>Main program</source>
            <translation>主程序</translation>
        </message>
        <message>
            <source>App Whitelist Application</source>
            <translation>应用白名单申请</translation>
        </message>
        <message>
            <source>App Whitelist Details</source>
            <translation>应用白名单详情</translation>
        </message>
        <message>
            <source>Application No.</source>
            <translation>申请编号</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Applicant</source>
            <translation>申请人</translation>
        </message>
        <message>
            <source>Security Domain Instance Name</source>
            <translation>安全域实例名称</translation>
        </message>
        <message>
            <source>Application Time</source>
            <translation>申请时间</translation>
        </message>
        <message>
            <source>Application Name</source>
            <translation>应用名称</translation>
        </message>
        <message>
            <source>Authorized command line</source>
            <translation>授权命令行</translation>
        </message>
        <message>
            <source>Prefix match: the process may append further arguments.</source>
            <translation>前缀匹配：进程可在其后追加更多参数。</translation>
        </message>
        <message>
            <source>Exact match: the command line must match argument for argument.</source>
            <translation>精确匹配：命令行必须逐个参数完全一致。</translation>
        </message>
        <message>
            <source>Arguments that name a file are pinned by content hash, so replacing that file revokes the grant. A process whose environment carries LD_PRELOAD, PYTHONPATH or similar injection variables is never exempted, whatever the command line.</source>
            <translation>指向文件的参数按内容哈希锁定，替换该文件即撤销授权。环境中带有 LD_PRELOAD、PYTHONPATH 或类似注入变量的进程，无论命令行如何，一律不予放行。</translation>
        </message>
        <message>
            <source>Authorized Until</source>
            <translation>授权有效期至</translation>
        </message>
        <message>
            <source>Application Files</source>
            <translation>申请文件</translation>
        </message>
        <message>
            <source>File Name</source>
            <translation>文件名</translation>
        </message>
        <message>
            <source>Hash Value</source>
            <translation>哈希值</translation>
        </message>
        <message>
            <source>No data</source>
            <translation>暂无数据</translation>
        </message>
    </context>
    <context>
        <name>ExportDetailDialog</name>
        <message>
            <source>File Export Details</source>
            <translation>文件导出详情</translation>
        </message>
        <message>
            <source>Application No.</source>
            <translation>申请编号</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Applicant</source>
            <translation>申请人</translation>
        </message>
        <message>
            <source>Application Time</source>
            <translation>申请时间</translation>
        </message>
        <message>
            <source>File Count</source>
            <translation>文件数量</translation>
        </message>
        <message>
            <source>File Size</source>
            <translation>文件大小</translation>
        </message>
        <message>
            <source>Files Requested for Export</source>
            <translation>申请导出的文件</translation>
        </message>
    </context>
    <context>
        <name>OnboardingGuide</name>
        <message>
            <source>Get Started</source>
            <translation>开始使用</translation>
        </message>
        <message>
            <source>Next</source>
            <translation>下一步</translation>
        </message>
        <message>
            <source>Don&apos;t show again</source>
            <translation>不再显示</translation>
        </message>
        <message>
            <source>Previous</source>
            <translation>上一步</translation>
        </message>
    </context>
    <context>
        <name>Colors</name>
        <message>
            <source>Normal</source>
            <translation>正常</translation>
        </message>
        <message>
            <source>Running</source>
            <translation>运行中</translation>
        </message>
        <message>
            <source>Authorized</source>
            <translation>已授权</translation>
        </message>
        <message>
            <source>Pending Review</source>
            <translation>待审核</translation>
        </message>
        <message>
            <source>Rejected</source>
            <translation>已拒绝</translation>
        </message>
        <message>
            <source>Creation Failed</source>
            <translation>创建失败</translation>
        </message>
        <message>
            <source>Suspended</source>
            <translation>已停用</translation>
        </message>
        <message>
            <source>Closed</source>
            <translation>已关闭</translation>
        </message>
        <message>
            <source>Ended</source>
            <translation>已结束</translation>
        </message>
        <message>
            <source>Paused</source>
            <translation>已暂停</translation>
        </message>
        <message>
            <source>Expired</source>
            <translation>已过期</translation>
        </message>
    </context>
    <context>
        <name>EmptyState</name>
        <message>
            <source>No Data</source>
            <translation>暂无数据</translation>
        </message>
    </context>
    <context>
        <name>InputContextMenu</name>
        <message>
            <source>Paste</source>
            <translation>粘贴</translation>
        </message>
        <message>
            <source>Copy</source>
            <translation>复制</translation>
        </message>
        <message>
            <source>Select All</source>
            <translation>全选</translation>
        </message>
    </context>
    <context>
        <name>SelectableText</name>
        <message>
            <source>Copy</source>
            <translation>复制</translation>
        </message>
        <message>
            <source>Select All</source>
            <translation>全选</translation>
        </message>
    </context>
    <context>
        <name>ServerAddressDialog</name>
        <message>
            <source>Server Address</source>
            <translation>服务器地址</translation>
        </message>
        <message>
            <source>Enter server address</source>
            <translation>请输入服务器地址</translation>
        </message>
        <message>
            <source>Address example: </source>
            <translation>地址示例：</translation>
        </message>
        <message>
            <source>No server configuration found for this address</source>
            <translation>未找到该地址对应的服务器配置</translation>
        </message>
        <message>
            <source>OK</source>
            <translation>确定</translation>
        </message>
    </context>
    <context>
        <name>ServerSelectDialog</name>
        <message>
            <source>Select Server</source>
            <translation>选择服务器</translation>
        </message>
        <message>
            <source>Official Server</source>
            <translation>官方服务器</translation>
        </message>
        <message>
            <source>Own Server</source>
            <translation>自有服务器</translation>
        </message>
        <message>
            <source>Connect</source>
            <translation>连接</translation>
        </message>
    </context>
    <context>
        <name>Sidebar</name>
        <message>
            <source>Torvane Technology Co., Ltd.</source>
            <translation>托尔万科技有限公司</translation>
        </message>
        <message>
            <source>Create Security Domain</source>
            <translation>创建安全域</translation>
        </message>
        <message>
            <source>Security Domain</source>
            <translation>安全域</translation>
        </message>
        <message>
            <source>Archive</source>
            <translation>归档</translation>
        </message>
    </context>
    <context>
        <name>SidebarNav</name>
        <message>
            <source>User Info</source>
            <translation>用户信息</translation>
        </message>
        <message>
            <source>My Bills</source>
            <translation>我的账单</translation>
        </message>
        <message>
            <source>Message</source>
            <translation>消息</translation>
        </message>
        <message>
            <source>Settings</source>
            <translation>设置</translation>
        </message>
        <message>
            <source>View Documentation</source>
            <translation>查看文档</translation>
        </message>
        <message>
            <source>About</source>
            <translation>关于</translation>
        </message>
        <message>
            <source>Logout</source>
            <translation>退出登录</translation>
        </message>
    </context>
    <context>
        <name>UpdateDialog</name>
        <message>
            <source>Progress unknown</source>
            <translation>进度未知</translation>
        </message>
        <message>
            <source>This build cannot install updates. Please get the new version from the official website.</source>
            <translation>此版本的客户端无法安装更新，请前往官网获取新版本。</translation>
        </message>
        <message>
            <source>New Version Found</source>
            <translation>发现新版本</translation>
        </message>
        <message>
            <source>Updating</source>
            <translation>正在更新</translation>
        </message>
        <message>
            <source>Update Successful</source>
            <translation>更新成功</translation>
        </message>
        <message>
            <source>Update Failed</source>
            <translation>更新失败</translation>
        </message>
        <message>
            <source>Current Version</source>
            <translation>当前版本</translation>
        </message>
        <message>
            <source>, no longer supported. Please upgrade to the latest version to continue.</source>
            <translation>，已不再受支持。请升级到最新版本后继续使用。</translation>
        </message>
        <message>
            <source>Release Notes</source>
            <translation>更新说明</translation>
        </message>
        <message>
            <source>Update Now</source>
            <translation>立即更新</translation>
        </message>
        <message>
            <source>Downloading...</source>
            <translation>正在下载...</translation>
        </message>
        <message>
            <source>Download Speed:</source>
            <translation>下载速度：</translation>
        </message>
        <message>
            <source>Estimated Time Remaining:</source>
            <translation>预计剩余时间：</translation>
        </message>
        <message>
            <source>Update downloaded successfully. Please restart the client to enjoy the new features.</source>
            <translation>更新下载成功，请重启客户端以体验新功能。</translation>
        </message>
        <message>
            <source>Failure reason:</source>
            <translation>失败原因：</translation>
        </message>
        <message>
            <source>. You can try updating the client again or contact customer service for help.</source>
            <translation>。您可以尝试重新更新客户端，或联系客服获取帮助。</translation>
        </message>
        <message>
            <source>You can try updating the client again or contact customer service for help.</source>
            <translation>您可以尝试重新更新客户端，或联系客服获取帮助。</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>Contact Customer Service</source>
            <translation>联系客服</translation>
        </message>
        <message>
            <source>Install</source>
            <translation>安装</translation>
        </message>
        <message>
            <source>Retry</source>
            <translation>重试</translation>
        </message>
    </context>
    <context>
        <name>UserEncryptHintDialog</name>
        <message>
            <source>Encrypt File</source>
            <translation>加密文件</translation>
        </message>
        <message>
            <source>Encryption can only be performed by the security domain creator. As a user, you only need to receive the encrypted files and import them into a security domain instance to use them normally.</source>
            <translation>只有安全域创建者才能执行加密。作为使用者，您只需接收加密文件并将其导入安全域实例即可正常使用。</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>OK</source>
            <translation>确定</translation>
        </message>
    </context>
    <context>
        <name>Utils</name>
        <message>
            <source>Permanent</source>
            <translation>永久</translation>
        </message>
    </context>
    <context>
        <name>main</name>
        <message>
            <source>"My Bills"</source>
            <translation>“我的账单”</translation>
        </message>
        <message>
            <source>Your account has been suspended and the related functions are unavailable. Please recharge in %1 as soon as possible to ensure business continuity.</source>
            <translation>您的账户已停用，相关功能不可用。请尽快在%1中充值，以保障业务连续性。</translation>
        </message>
        <message>
            <source>Your account is in arrears and related services will be suspended soon. Please recharge in %1 as soon as possible to ensure business continuity.</source>
            <translation>您的账户已欠费，相关服务即将停用。请尽快在%1中充值，以保障业务连续性。</translation>
        </message>
        <message>
            <source>Cindrel Console</source>
            <translation>Cindrel 控制台</translation>
        </message>
        <message>
            <source>Operation incomplete, please try again later</source>
            <translation>操作未完成，请稍后重试</translation>
        </message>
        <message>
            <source>Cannot connect to server</source>
            <translation>无法连接服务器</translation>
        </message>
        <message>
            <source>Update is downloading, please install later</source>
            <translation>更新正在下载，请稍后安装</translation>
        </message>
        <message>
            <source>Cannot load login page, please check network connection</source>
            <translation>无法加载登录页面，请检查网络连接</translation>
        </message>
        <message>
            <source>Login failed, please check network and retry</source>
            <translation>登录失败，请检查网络后重试</translation>
        </message>
        <message>
            <source>Security domain creation failed</source>
            <translation>安全域创建失败</translation>
        </message>
        <message>
            <source>Security Domain Creation</source>
            <translation>创建安全域</translation>
        </message>
        <message>
            <source>Database encryption initialization failed</source>
            <translation>数据库加密初始化失败</translation>
        </message>
        <message>
            <source>Database Encryption</source>
            <translation>数据库加密</translation>
        </message>
        <message>
            <source>Archived successfully</source>
            <translation>归档成功</translation>
        </message>
        <message>
            <source>Failed to archive security domain</source>
            <translation>归档安全域失败</translation>
        </message>
        <message>
            <source>Archive Security Domain</source>
            <translation>归档安全域</translation>
        </message>
        <message>
            <source>Restored successfully</source>
            <translation>恢复成功</translation>
        </message>
        <message>
            <source>Failed to restore security domain</source>
            <translation>恢复安全域失败</translation>
        </message>
        <message>
            <source>Restore Security Domain</source>
            <translation>恢复安全域</translation>
        </message>
        <message>
            <source>Failed to mark message as read</source>
            <translation>标记消息已读失败</translation>
        </message>
        <message>
            <source>Message</source>
            <translation>消息</translation>
        </message>
        <message>
            <source>Failed to mark all messages as read</source>
            <translation>全部标记已读失败</translation>
        </message>
        <message>
            <source>Failed to delete message</source>
            <translation>删除消息失败</translation>
        </message>
        <message>
            <source>Welcome to Cindrel Console</source>
            <translation>欢迎使用 Cindrel 控制台</translation>
        </message>
        <message>
            <source>Help</source>
            <translation>帮助</translation>
        </message>
        <message>
            <source>Login Failed</source>
            <translation>登录失败</translation>
        </message>
        <message>
            <source>Network error, please check network and retry</source>
            <translation>网络错误，请检查网络后重试</translation>
        </message>
        <message>
            <source>Re-login</source>
            <translation>重新登录</translation>
        </message>
        <message>
            <source>Software Update</source>
            <translation>软件更新</translation>
        </message>
        <message>
            <source>New version downloaded. Install now?</source>
            <translation>新版本已下载完成，是否立即安装？</translation>
        </message>
        <message>
            <source>Version v</source>
            <translation>版本 v</translation>
        </message>
        <message>
            <source>Later</source>
            <translation>稍后</translation>
        </message>
        <message>
            <source>Install Now</source>
            <translation>立即安装</translation>
        </message>
        <message>
            <source>Already up to date</source>
            <translation>已是最新版本</translation>
        </message>
    </context>
    <context>
        <name>DeactivateConfirmDialog</name>
        <message>
            <source>Confirm Deactivate Security Domain</source>
            <translation>确认停用安全域</translation>
        </message>
        <message>
            <source>Are you sure you want to deactivate security domain &quot;%1&quot; ?</source>
            <translation>确定要停用安全域“%1”吗？</translation>
        </message>
        <message>
            <source>After deactivation, you will be unable to edit any information of this security domain, and all content will become read-only. This operation will not affect existing security domain instances.</source>
            <translation>停用后，您将无法编辑此安全域的任何信息，所有内容将变为只读。此操作不会影响已有的安全域实例。</translation>
        </message>
        <message>
            <source>Confirm Deactivate</source>
            <translation>确认停用</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
    </context>
    <context>
        <name>DomainBasicInfoCard</name>
        <message>
            <source>Code</source>
            <translation>编码</translation>
        </message>
        <message>
            <source>Creator Brenvo ID</source>
            <translation>创建者 Brenvo ID</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>状态</translation>
        </message>
        <message>
            <source>Creation Time</source>
            <translation>创建时间</translation>
        </message>
        <message>
            <source>Fee Payer</source>
            <translation>费用承担方</translation>
        </message>
        <message>
            <source>Who pays the costs incurred after security domain instantiation</source>
            <translation>安全域实例化后产生的费用由谁承担</translation>
        </message>
        <message>
            <source>Creator</source>
            <translation>创建者</translation>
        </message>
        <message>
            <source>User</source>
            <translation>使用者</translation>
        </message>
        <message>
            <source>Deactivation Time</source>
            <translation>停用时间</translation>
        </message>
        <message>
            <source>Description</source>
            <translation>描述</translation>
        </message>
        <message>
            <source>Save</source>
            <translation>保存</translation>
        </message>
        <message>
            <source>Edit</source>
            <translation>编辑</translation>
        </message>
        <message>
            <source>Security domain is deactivated, this operation is not supported</source>
            <translation>安全域已停用，不支持此操作</translation>
        </message>
    </context>
    <context>
        <name>DomainInfoHeader</name>
        <message>
            <source>View Feature Guide</source>
            <translation>查看功能引导</translation>
        </message>
        <message>
            <source>How to Instantiate?</source>
            <translation>如何实例化？</translation>
        </message>
        <message>
            <source>Encrypt Files</source>
            <translation>加密文件</translation>
        </message>
    </context>
    <context>
        <name>DomainTabView</name>
        <message>
            <source>Disable This Security Domain</source>
            <translation>停用此安全域</translation>
        </message>
        <message>
            <source>Remove This Security Domain</source>
            <translation>移除此安全域</translation>
        </message>
        <message>
            <source>Archive This Security Domain</source>
            <translation>归档此安全域</translation>
        </message>
        <message>
            <source>Move this security domain to the archive directory; data and features remain unchanged</source>
            <translation>将此安全域移入归档目录，数据和功能保持不变</translation>
        </message>
        <message>
            <source>Restore This Security Domain</source>
            <translation>恢复此安全域</translation>
        </message>
        <message>
            <source>Move this security domain back to the security domain directory; original configuration remains unchanged</source>
            <translation>将此安全域移回安全域目录，原有配置保持不变</translation>
        </message>
    </context>
    <context>
        <name>DomainVisibleUsersCard</name>
        <message>
            <source>Visible Users</source>
            <translation>可见用户</translation>
        </message>
        <message>
            <source>Add</source>
            <translation>添加</translation>
        </message>
        <message>
            <source>Brenvo ID</source>
            <translation>Brenvo ID</translation>
        </message>
        <message>
            <source>Nickname</source>
            <translation>昵称</translation>
        </message>
        <message>
            <source>Actions</source>
            <translation>操作</translation>
        </message>
        <message>
            <source>Remove</source>
            <translation>移除</translation>
        </message>
    </context>
    <context>
        <name>RemoveDomainConfirmDialog</name>
        <message>
            <source>Remove This Security Domain?</source>
            <translation>确定移除此安全域？</translation>
        </message>
        <message>
            <source>After removal, this security domain will disappear from the list. This operation cannot be undone.</source>
            <translation>移除后，此安全域将从列表中消失。此操作无法撤销。</translation>
        </message>
        <message>
            <source>Cancel</source>
            <translation>取消</translation>
        </message>
        <message>
            <source>Confirm</source>
            <translation>确认</translation>
        </message>
    </context>
    <context>
        <name>SecurityDomainDetail</name>
        <message>
            <source>Description cannot exceed 500 characters</source>
            <translation>描述不能超过 500 个字符</translation>
        </message>
        <message>
            <source>Security domain public key not found</source>
            <translation>未找到安全域公钥</translation>
        </message>
        <message>
            <source>Encrypt File</source>
            <translation>加密文件</translation>
        </message>
        <message>
            <source>App Name</source>
            <translation>应用名称</translation>
        </message>
        <message>
            <source>Application ID is required</source>
            <translation>申请编号不能为空</translation>
        </message>
        <message>
            <source>File code is required</source>
            <translation>文件编码不能为空</translation>
        </message>
        <message>
            <source>File hash is required</source>
            <translation>文件哈希不能为空</translation>
        </message>
        <message>
            <source>Failed to audit instance</source>
            <translation>实例审核失败</translation>
        </message>
        <message>
            <source>Instance Audit</source>
            <translation>实例审核</translation>
        </message>
        <message>
            <source>Failed to audit request</source>
            <translation>申请审核失败</translation>
        </message>
        <message>
            <source>Audit Request</source>
            <translation>审核申请</translation>
        </message>
        <message>
            <source>Failed to add user</source>
            <translation>添加用户失败</translation>
        </message>
        <message>
            <source>Add Visible User</source>
            <translation>添加可见用户</translation>
        </message>
        <message>
            <source>Failed to remove user</source>
            <translation>移除用户失败</translation>
        </message>
        <message>
            <source>Remove Visible User</source>
            <translation>移除可见用户</translation>
        </message>
        <message>
            <source>Failed to save description</source>
            <translation>保存描述失败</translation>
        </message>
        <message>
            <source>Edit Description</source>
            <translation>编辑描述</translation>
        </message>
        <message>
            <source>Failed to disable security domain</source>
            <translation>停用安全域失败</translation>
        </message>
        <message>
            <source>Disable Security Domain</source>
            <translation>停用安全域</translation>
        </message>
        <message>
            <source>Failed to remove security domain</source>
            <translation>移除安全域失败</translation>
        </message>
        <message>
            <source>Remove Security Domain</source>
            <translation>移除安全域</translation>
        </message>
        <message>
            <source>Encrypt Files to This Security Domain</source>
            <translation>加密文件到此安全域</translation>
        </message>
        <message>
            <source>Encrypt files into security-domain-exclusive encrypted files usable only within this domain&apos;s instances. Ensures secure file transfer and usage.</source>
            <translation>将文件加密为安全域专属的加密文件，仅能在此安全域的实例中使用，确保文件传输和使用的安全。</translation>
        </message>
        <message>
            <source>Create Security Domain Instance</source>
            <translation>创建安全域实例</translation>
        </message>
        <message>
            <source>Create an encrypted storage instance on your device. Requires review and approval by the security domain creator before use.</source>
            <translation>在您的设备上创建加密存储实例。使用前需经安全域创建者审核批准。</translation>
        </message>
        <message>
            <source>Visible User Management</source>
            <translation>可见用户管理</translation>
        </message>
        <message>
            <source>Manage who can view this security domain and apply for instances. Creator can add or remove users anytime.</source>
            <translation>管理可以查看此安全域并申请实例的用户。创建者可随时添加或移除用户。</translation>
        </message>
        <message>
            <source>Related Security Domain Instances</source>
            <translation>相关安全域实例</translation>
        </message>
        <message>
            <source>View all instances under this security domain. Creator can review and manage the full lifecycle of instance applications.

Status:
- Pending Review: Awaiting creator&apos;s approval
- Authorized: Ready to start
- Running: Instance is active
- Rejected: Application denied
- Ended: Instance stopped</source>
            <translation>查看此安全域下的所有实例。创建者可审核并管理实例申请的完整生命周期。

状态：
- 待审核：等待创建者批准
- 已授权：可以启动
- 运行中：实例正在运行
- 已拒绝：申请被拒绝
- 已结束：实例已停止</translation>
        </message>
        <message>
            <source>App Whitelist Review</source>
            <translation>应用白名单审核</translation>
        </message>
        <message>
            <source>Review process/app whitelist applications. Approved apps can read/write files in the instance. Unapproved apps cannot access encrypted data.</source>
            <translation>审核进程/应用白名单申请。获批的应用可读写实例中的文件，未获批的应用无法访问加密数据。</translation>
        </message>
        <message>
            <source>File Export Review</source>
            <translation>文件导出审核</translation>
        </message>
        <message>
            <source>Review file export applications. Creator can approve or reject. Only approved files can be exported, ensuring data security.</source>
            <translation>审核文件导出申请。创建者可批准或拒绝，只有获批的文件才能导出，确保数据安全。</translation>
        </message>
    </context>
    <context>
        <name>QmlNetwork</name>
        <message>
            <source>Load stopped: the reply is larger than %1 bytes</source>
            <translation>加载已停止：应答超过 %1 字节</translation>
        </message>
    </context>
</TS>
