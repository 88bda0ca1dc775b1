<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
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
        <source>the file on disk does not match the server&apos;s</source>
        <translation>本地文件与服务器上的文件不一致</translation>
    </message>
    <message>
        <source>incomplete download</source>
        <translation>下载不完整</translation>
    </message>
    <message>
        <source>the installer&apos;s signature could not be fetched</source>
        <translation>无法获取安装程序的签名</translation>
    </message>
</context>
<context>
    <name>CdrcBridge</name>
    <message>
        <source>Security domain creation failed</source>
        <translation>安全域创建失败</translation>
    </message>
</context>
</TS>
