// Command peer serves GET /admin/scheduler/handlers the way the admin api does, on gin, for
// api_bench's side-by-side comparison (bench/README.md). Per request it does what the api's
// pipeline does for that route, in the same order:
//
//   - one access-log line per answered request, in the api's format (log/slog's text form), on
//     standard output, written at once, one write per line under a lock;
//   - the four CORS headers; OPTIONS answered 204 on any path, 404 "404 page not found" when
//     no route matches;
//   - the bearer token: parsed from Authorization, its HMAC-SHA256 checked, its payload decoded
//     and its expiry tested (the api's token format and keys, derived from the same secret);
//   - the account check: the account's state kept for 30 s in a map under a mutex, reloaded
//     when older, and the token's password fingerprint (a second HMAC-SHA256, keyed apart)
//     compared in constant time with the state's password hash;
//   - the handler list: the registry's handlers copied into a list and encoded as JSON for
//     every request.
//
// It has no database: the account's state comes from the environment, and a reload reads it
// from there instead of the api's admin_profiles / admin_users collections.
//
//	peer -port N
//
// Environment: PEER_TOKEN_SECRET (the api's ADMIN_TOKEN_SECRET), PEER_ACCOUNT ("profile:<id>" or
// "user:<id>", the account the tokens are issued to), PEER_PASSWORD_HASH (that account's stored
// password hash), PEER_HANDLERS (the api's answer to GET /admin/scheduler/handlers, whose
// handlers the peer serves).
package main

import (
	"context"
	"crypto/hmac"
	"crypto/sha256"
	"crypto/subtle"
	"encoding/base64"
	"encoding/json"
	"flag"
	"fmt"
	"log/slog"
	"net"
	"net/http"
	"os"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/gin-gonic/gin"
)

// A refusal of a token or of its account: answered 401. Any other error of the check is a
// failure to look the account up: answered 500.
type refusal string

func (r refusal) Error() string { return string(r) }

const (
	errNoToken         = refusal("missing bearer token")
	errTokenMalformed  = refusal("malformed token")
	errTokenSignature  = refusal("invalid token signature")
	errTokenExpired    = refusal("token expired")
	errAccountRevoked  = refusal("account disabled, removed or password changed")
	maxTokenLength     = 1024
	macBytes           = 32
	fingerprintBytes   = 16
	tokenVersion       = "v1"
	recheckAfter       = 30 * time.Second
	negativeRecheck    = time.Second
	handlerListPath    = "/admin/scheduler/handlers"
	accountKindProfile = "profile"
	accountKindUser    = "user"
)

// Strict: no padding, and the unused low bits must be zero.
var base64URL = base64.RawURLEncoding.Strict()

func hmacSHA256(key, data []byte) []byte {
	m := hmac.New(sha256.New, key)
	m.Write(data)
	return m.Sum(nil)
}

type subject struct{ kind, id string }

func (s subject) key() string { return s.kind + ":" + s.id }

type claims struct {
	subject             subject
	issuedAt, expiresAt int64 // Unix seconds
	fingerprint         []byte
}

type signer struct{ macKey, fingerprintKey []byte }

func newSigner(secret string) *signer {
	return &signer{
		macKey:         hmacSHA256([]byte(secret), []byte("admin api token mac")),
		fingerprintKey: hmacSHA256([]byte(secret), []byte("admin api password fingerprint")),
	}
}

func (s *signer) fingerprint(passwordHash string) []byte {
	return hmacSHA256(s.fingerprintKey, []byte(passwordHash))[:fingerprintBytes]
}

func (s *signer) fingerprintMatches(c *claims, passwordHash string) bool {
	return subtle.ConstantTimeCompare(s.fingerprint(passwordHash), c.fingerprint) == 1
}

func validID(id string) bool {
	if id == "" {
		return false
	}
	for i := 0; i < len(id); i++ {
		if c := id[i]; c < 0x21 || c > 0x7e || c == '|' {
			return false
		}
	}
	return true
}

// Digits only (no sign), as the api reads them.
func parseSeconds(s string) (int64, bool) {
	if s == "" || len(s) > 19 || s[0] < '0' || s[0] > '9' {
		return 0, false
	}
	v, err := strconv.ParseInt(s, 10, 64)
	return v, err == nil
}

func parsePayload(payload string) (*claims, bool) {
	parts := strings.Split(payload, "|")
	if len(parts) != 6 || parts[0] != tokenVersion {
		return nil, false
	}
	c := &claims{}
	switch parts[1] {
	case accountKindProfile, accountKindUser:
		c.subject.kind = parts[1]
	default:
		return nil, false
	}
	if !validID(parts[2]) {
		return nil, false
	}
	c.subject.id = parts[2]
	iat, ok1 := parseSeconds(parts[3])
	exp, ok2 := parseSeconds(parts[4])
	fp, err := base64URL.DecodeString(parts[5])
	if !ok1 || !ok2 || err != nil || len(fp) != fingerprintBytes {
		return nil, false
	}
	c.issuedAt, c.expiresAt, c.fingerprint = iat, exp, fp
	return c, true
}

func (s *signer) verify(token string, now time.Time) (*claims, error) {
	if token == "" || len(token) > maxTokenLength {
		return nil, errTokenMalformed
	}
	dot := strings.IndexByte(token, '.')
	if dot < 0 || strings.IndexByte(token[dot+1:], '.') >= 0 {
		return nil, errTokenMalformed
	}
	body := token[:dot]
	mac, err := base64URL.DecodeString(token[dot+1:])
	if body == "" || err != nil || len(mac) != macBytes {
		return nil, errTokenMalformed
	}
	if !hmac.Equal(hmacSHA256(s.macKey, []byte(body)), mac) {
		return nil, errTokenSignature
	}
	payload, err := base64URL.DecodeString(body)
	if err != nil {
		return nil, errTokenMalformed
	}
	c, ok := parsePayload(string(payload))
	if !ok {
		return nil, errTokenMalformed
	}
	if now.Unix() >= c.expiresAt {
		return nil, errTokenExpired
	}
	return c, nil
}

// The token of "Bearer <token>": the scheme in any letter case, blanks around, none inside.
func parseBearer(authorization string) (string, bool) {
	authorization = strings.Trim(authorization, " \t")
	const scheme = "bearer"
	if len(authorization) <= len(scheme) || !strings.EqualFold(authorization[:len(scheme)], scheme) {
		return "", false
	}
	rest := authorization[len(scheme):]
	if rest[0] != ' ' && rest[0] != '\t' {
		return "", false
	}
	rest = strings.TrimLeft(rest, " \t")
	if rest == "" || strings.ContainsAny(rest, " \t") {
		return "", false
	}
	return rest, true
}

type accountState struct {
	active       bool
	passwordHash string
}

// The account's current state; nil when there is no such account.
type accountLoader func(ctx context.Context, s subject) (*accountState, error)

type kept struct {
	loadedAt time.Time
	state    *accountState
}

// The api's access guard: states kept per account for recheckAfter, loaded without the lock.
type accessGuard struct {
	signer *signer
	load   accountLoader
	mu     sync.Mutex
	kept   map[string]kept
}

func (g *accessGuard) state(ctx context.Context, s subject, force bool) (kept, bool, error) {
	key := s.key()
	if !force {
		g.mu.Lock()
		k, ok := g.kept[key]
		if ok && time.Since(k.loadedAt) < recheckAfter {
			g.mu.Unlock()
			return k, false, nil
		}
		g.mu.Unlock()
	}
	loadedAt := time.Now()
	st, err := g.load(ctx, s)
	if err != nil {
		return kept{}, false, err
	}
	k := kept{loadedAt, st}
	g.mu.Lock()
	if old, ok := g.kept[key]; !ok || !old.loadedAt.After(k.loadedAt) {
		g.kept[key] = k
	}
	g.mu.Unlock()
	return k, true, nil
}

func (g *accessGuard) accepts(k kept, c *claims) bool {
	return k.state != nil && k.state.active && g.signer.fingerprintMatches(c, k.state.passwordHash)
}

func (g *accessGuard) check(ctx context.Context, authorization string) (*claims, error) {
	token, ok := parseBearer(authorization)
	if !ok {
		return nil, errNoToken
	}
	c, err := g.signer.verify(token, time.Now())
	if err != nil {
		return nil, err
	}
	k, fresh, err := g.state(ctx, c.subject, false)
	if err != nil {
		return nil, fmt.Errorf("check account: %w", err)
	}
	if g.accepts(k, c) {
		return c, nil
	}
	newerToken := c.issuedAt >= k.loadedAt.Unix()
	if !fresh && (newerToken || time.Since(k.loadedAt) >= negativeRecheck) {
		if k, _, err = g.state(ctx, c.subject, true); err != nil {
			return nil, fmt.Errorf("check account: %w", err)
		}
		if g.accepts(k, c) {
			return c, nil
		}
	}
	return nil, errAccountRevoked
}

type errorBody struct {
	Error string `json:"error"`
}

func requireToken(g *accessGuard) gin.HandlerFunc {
	return func(c *gin.Context) {
		if _, err := g.check(c.Request.Context(), c.GetHeader("Authorization")); err != nil {
			status := http.StatusInternalServerError
			if _, ok := err.(refusal); ok {
				status = http.StatusUnauthorized
			}
			c.AbortWithStatusJSON(status, errorBody{err.Error()})
			return
		}
		c.Next()
	}
}

func cors(c *gin.Context) {
	h := c.Writer.Header()
	h.Set("Access-Control-Allow-Origin", "*")
	h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization")
	h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS")
	h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Type")
	if c.Request.Method == http.MethodOptions {
		c.AbortWithStatus(http.StatusNoContent)
		return
	}
	c.Next()
}

func accessLog(logger *slog.Logger) gin.HandlerFunc {
	return func(c *gin.Context) {
		began := time.Now()
		c.Next()
		logger.Info("http request", "status", c.Writer.Status(), "latency", time.Since(began),
			"client", c.RemoteIP(), "method", c.Request.Method, "path", c.Request.URL.Path)
	}
}

func recovery(logger *slog.Logger) gin.HandlerFunc {
	return func(c *gin.Context) {
		defer func() {
			if r := recover(); r != nil {
				logger.Error("panic recovered", "error", fmt.Sprint(r))
				c.AbortWithStatus(http.StatusInternalServerError)
			}
		}()
		c.Next()
	}
}

type handler interface {
	Key() string
	Name() string
	Description() string
}

type described struct{ key, name, description string }

func (d described) Key() string         { return d.key }
func (d described) Name() string        { return d.name }
func (d described) Description() string { return d.description }

type registry struct{ items map[string]handler }

// Every handler, in no particular order.
func (r *registry) list() []handler {
	out := make([]handler, 0, len(r.items))
	for _, h := range r.items {
		out = append(out, h)
	}
	return out
}

type handlerItem struct {
	Key         string `json:"key"`
	Name        string `json:"name"`
	Description string `json:"description"`
}

type handlerList struct {
	List []handlerItem `json:"list"`
}

func listHandlers(reg *registry) gin.HandlerFunc {
	return func(c *gin.Context) {
		handlers := reg.list()
		items := make([]handlerItem, 0, len(handlers))
		for _, h := range handlers {
			items = append(items, handlerItem{h.Key(), h.Name(), h.Description()})
		}
		c.JSON(http.StatusOK, handlerList{items})
	}
}

func newEngine(logger *slog.Logger, guard *accessGuard, reg *registry) *gin.Engine {
	engine := gin.New()
	engine.Use(accessLog(logger), cors, recovery(logger))
	engine.GET(handlerListPath, requireToken(guard), listHandlers(reg))
	return engine
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "peer: "+format+"\n", args...)
	os.Exit(2)
}

func main() {
	port := flag.Int("port", 0, "loopback port to listen on")
	flag.Parse()
	if *port <= 0 || *port > 65535 {
		fail("-port is required")
	}
	secret := os.Getenv("PEER_TOKEN_SECRET")
	kind, id, _ := strings.Cut(os.Getenv("PEER_ACCOUNT"), ":")
	if secret == "" || (kind != accountKindProfile && kind != accountKindUser) || id == "" {
		fail("PEER_TOKEN_SECRET and PEER_ACCOUNT (profile:<id> or user:<id>) are required")
	}
	account := subject{kind, id}
	passwordHash := os.Getenv("PEER_PASSWORD_HASH")
	var listed handlerList
	if err := json.Unmarshal([]byte(os.Getenv("PEER_HANDLERS")), &listed); err != nil {
		fail("PEER_HANDLERS: %v", err)
	}
	reg := &registry{items: map[string]handler{}}
	for _, h := range listed.List {
		reg.items[h.Key] = described{h.Key, h.Name, h.Description}
	}

	logger := slog.New(slog.NewTextHandler(os.Stdout, nil))
	guard := &accessGuard{
		signer: newSigner(secret),
		load: func(_ context.Context, s subject) (*accountState, error) {
			if s != account {
				return nil, nil
			}
			return &accountState{active: true, passwordHash: passwordHash}, nil
		},
		kept: map[string]kept{},
	}
	gin.SetMode(gin.ReleaseMode)
	engine := newEngine(logger, guard, reg)

	listen := net.ListenConfig{KeepAlive: 60 * time.Second}
	ln, err := listen.Listen(context.Background(), "tcp", fmt.Sprintf("127.0.0.1:%d", *port))
	if err != nil {
		fail("%v", err)
	}
	server := &http.Server{
		Handler:           engine,
		ReadHeaderTimeout: 60 * time.Second,
		IdleTimeout:       3 * time.Minute,
		MaxHeaderBytes:    64 << 10,
	}
	logger.Info("peer starting", "addr", ln.Addr().String())
	if err := server.Serve(ln); err != nil {
		fail("%v", err)
	}
}
